#pragma once

// The layout of a run's HDF5 file, NeXus-style: /entry (NXentry) with the
// run's fields and the operator's metadata (a `title` of its own replacing
// "<producer> run <n>"), /entry/instrument/<producer>, and /entry/data (NXdata) with
// `blocks` (rows of kPayloadSize uint8), `arrival_time` (int64 ns since
// the epoch, one per row) and, in a run whose blocks carry stamps,
// `sequence` (uint64, each row's stamp number, kBrokenStamp where the
// stamp's checksum fails). Readers of the flat layout find both datasets
// hard-linked at the root as `blocks` and `arrival_ns`, and the run's fields
// as attributes of the root group.

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "hdf5_handle.h"
#include "run_record.h"
#include "status.h"
#include "store_settings.h"

namespace mirvo::store {

inline constexpr const char *kBlocksDataset = "/entry/data/blocks";
inline constexpr const char *kArrivalDataset = "/entry/data/arrival_time";
inline constexpr const char *kSequenceDataset = "/entry/data/sequence";
// The same datasets where the flat layout has them, in files of both layouts.
inline constexpr const char *kRootBlocks = "/blocks";
inline constexpr const char *kRootArrival = "/arrival_ns";

// Access to run files: the newest file format, which SWMR writing needs.
Result<H5Handle> run_file_access(const std::filesystem::path &path);

// Creates the datasets with no rows (`sequence` where run.stamped) and writes the start attributes
// (producer, address, run, started) and the end's as the run stands; before
// SWMR writing starts.
Status create_run_layout(hid_t file, const RunRecord &run, const Hdf5Settings &settings,
                         const std::filesystem::path &path);

// Opens a run's file read-write once its writer has closed it or died; the
// SWMR write mark a killed writer left is cleared.
Result<H5Handle> open_run_for_update(const std::filesystem::path &path);

// A run's datasets of one value a row; sequence is H5I_INVALID_HID in a run
// without stamps.
struct RowDatasets {
  hid_t blocks;
  hid_t arrival;
  hid_t sequence = H5I_INVALID_HID;
};
// Whether the file has `sequence`: nullopt when that cannot be read.
std::optional<bool> has_sequence(hid_t file);
// The rows every dataset holds, the smallest of their extents.
Result<uint64_t> stored_rows(const RowDatasets &datasets, const std::filesystem::path &path);
// Sets every dataset to rows.
Status set_rows(const RowDatasets &datasets, uint64_t rows, const std::filesystem::path &path);

// Frees disk space held beyond the end of the file (reserved with
// FALLOC_FL_KEEP_SIZE): only shrinking a file frees it on every file system.
void release_room_beyond_end(int fd);

// Writes the end attributes: ended, end_reason, blocks, the verification
// counts and the error, at the root and in /entry where it exists; in SWMR
// mode only once they exist. A run not ended yet says end_reason "open".
Status write_run_end(hid_t file, const RunRecord &run, const std::filesystem::path &path);
// Writes the root's `blocks`: rows, the extent readers see.
Status write_block_count(hid_t file, uint64_t rows, const std::filesystem::path &path);

}  // namespace mirvo::store
