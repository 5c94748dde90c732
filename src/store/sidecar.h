#pragma once

// The JSON file beside a run's data that says what the data files hold.

#include <filesystem>
#include <string>

#include "run_record.h"
#include "status.h"
#include "store_settings.h"

namespace mirvo::store {

// Names the format and the run's data files (run.files of them) so that a
// reader needs no other source.
std::string sidecar_text(const RunRecord &run, Format format);
// Replaces the sidecar of run in directory atomically.
Status write_sidecar(const std::filesystem::path &directory, const RunRecord &run, Format format);
// Holds disk space for the final sidecar, so a run can be closed on a full disk.
Status reserve_sidecar(const std::filesystem::path &directory, const RunRecord &run);
// Removes the sidecar of a run that never began.
void remove_sidecar(const std::filesystem::path &directory, const RunRecord &run);

}  // namespace mirvo::store
