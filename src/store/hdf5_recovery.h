#pragma once

#include <filesystem>

#include "run_record.h"
#include "status.h"

namespace mirvo::store {

// Makes the HDF5 file of a run whose writer died readable again: the SWMR
// write mark cleared, both datasets cut to the rows written whole (a row
// without its arrival time was not), the end attributes written. Sets the
// run's blocks, bytes, files, end and error.
Status recover_hdf5_file(const std::filesystem::path &path, RunRecord &run);

}  // namespace mirvo::store
