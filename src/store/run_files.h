#pragma once

// Where a run's files are: data_dir/<producer>/<UTC date>/run-<n>.dat,
// run-<n>.1.dat, ... (or run-<n>.h5) and the sidecar run-<n>.json.

#include <cstdint>
#include <filesystem>
#include <string>

#include "run_record.h"
#include "store_settings.h"

namespace mirvo::store {

std::filesystem::path run_directory(const std::filesystem::path &data_dir, const RunRecord &run);
// index 0 is run-<n>.dat, index k run-<n>.k.dat.
std::string data_file_name(uint64_t run, uint32_t index);
// The one file of a run stored as HDF5: run-<n>.h5.
std::string hdf5_file_name(uint64_t run);
// The name of data file `index` of a run in `format` (HDF5: only index 0).
std::string run_file_name(Format format, uint64_t run, uint32_t index);
// "raw" or "hdf5", as the configuration and the sidecar say it.
const char *format_text(Format format);
std::filesystem::path sidecar_path(const std::filesystem::path &directory, uint64_t run);

}  // namespace mirvo::store
