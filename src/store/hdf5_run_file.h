#pragma once

// The layout of a run's HDF5 file: dataset `blocks` (rows of kPayloadSize
// uint8), dataset `arrival_ns` (int64, one per row) and the run's fields as
// attributes of the root group.

#include <hdf5.h>

#include <cstdint>
#include <filesystem>

#include "hdf5_handle.h"
#include "run_record.h"
#include "status.h"
#include "store_settings.h"

namespace mirvo::store {

inline constexpr const char *kBlocksDataset = "blocks";
inline constexpr const char *kArrivalDataset = "arrival_ns";

// Access to run files: the newest file format, which SWMR writing needs.
Result<H5Handle> run_file_access(const std::filesystem::path &path);

// Creates both datasets with no rows and writes the start attributes
// (producer, address, run, started) and the end's as the run stands; before
// SWMR writing starts.
Status create_run_layout(hid_t file, const RunRecord &run, const Hdf5Settings &settings,
                         const std::filesystem::path &path);

// Opens a run's file read-write once its writer has closed it or died; the
// SWMR write mark a killed writer left is cleared.
Result<H5Handle> open_run_for_update(const std::filesystem::path &path);

// Both datasets' rows, the smaller of the two extents.
Result<uint64_t> stored_rows(hid_t blocks, hid_t arrival, const std::filesystem::path &path);
// Sets both datasets to rows.
Status set_rows(hid_t blocks, hid_t arrival, uint64_t rows, const std::filesystem::path &path);

// Frees disk space held beyond the end of the file (reserved with
// FALLOC_FL_KEEP_SIZE): only shrinking a file frees it on every file system.
void release_room_beyond_end(int fd);

// Writes the end attributes: ended, end_reason, blocks, the verification
// counts and the error; in SWMR mode only once they exist.
Status write_run_end(hid_t file, const RunRecord &run, const std::filesystem::path &path);

}  // namespace mirvo::store
