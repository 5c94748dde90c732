#include "hdf5_recovery.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "file_descriptor.h"
#include "hdf5_error.h"
#include "hdf5_run_file.h"
#include "run_writer.h"

namespace mirvo::store {

namespace {
// The arrival times of rows 0..rows-1.
Result<std::vector<int64_t>> arrival_times(hid_t arrival, uint64_t rows,
                                           const std::filesystem::path &path) {
  std::vector<int64_t> times(rows);
  // An empty dataset is a valid result, with nothing to select or read.
  if (rows == 0) return times;
  H5Handle space(H5Dget_space(arrival), H5Sclose);
  const hsize_t start[1] = {0};
  const hsize_t count[1] = {rows};
  H5Handle memory(H5Screate_simple(1, count, nullptr), H5Sclose);
  if (!space.valid() || !memory.valid() ||
      H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
      H5Dread(arrival, H5T_NATIVE_INT64, memory.get(), space.get(), H5P_DEFAULT, times.data()) < 0)
    return hdf5_failure("read", path);
  return times;
}
Result<uint64_t> chunk_bytes(hid_t dataset, const std::filesystem::path &path) {
  H5Handle create(H5Dget_create_plist(dataset), H5Pclose);
  H5Handle type(H5Dget_type(dataset), H5Tclose);
  hsize_t chunk[2] = {0, 0};
  const int rank = create.valid() ? H5Pget_chunk(create.get(), 2, chunk) : -1;
  if (rank < 1 || !type.valid()) return hdf5_failure("read", path);
  // Element size times each chunk dimension, before any compression: 8-byte elements in chunks of
  // 16 rows give 128 bytes.
  uint64_t bytes = H5Tget_size(type.get());
  for (int i = 0; i < rank; ++i) bytes *= chunk[i];
  return bytes;
}

Result<uint64_t> largest_chunk_bytes(const RowDatasets &datasets,
                                     const std::filesystem::path &path) {
  uint64_t largest = 0;
  for (const hid_t dataset : {datasets.blocks, datasets.arrival, datasets.sequence}) {
    if (dataset == H5I_INVALID_HID) continue;
    Result<uint64_t> chunk = chunk_bytes(dataset, path);
    if (!chunk) return chunk;
    largest = std::max(largest, *chunk);
  }
  return largest;
}
}  // namespace

Status recover_hdf5_file(const std::filesystem::path &path, RunRecord &run) {
  Result<H5Handle> file = open_run_for_update(path);
  if (!file) return file.status();
  // A SWMR writer leaves the end of its allocations in the superblock as it
  // was at the start: the file's real end holds everything written since,
  // and the last chunk may reach a chunk further.
  if (H5Fincrement_filesize(file->get(), 0) < 0) return hdf5_failure("open", path);
  // The root's names, which files of both layouts have.
  H5Handle blocks(H5Dopen2(file->get(), kRootBlocks, H5P_DEFAULT), H5Dclose);
  H5Handle arrival(H5Dopen2(file->get(), kRootArrival, H5P_DEFAULT), H5Dclose);
  if (!blocks.valid() || !arrival.valid()) return hdf5_failure("open", path);
  // A stamped run's numbers are cut with its rows.
  const std::optional<bool> stamped = has_sequence(file->get());
  if (!stamped) return hdf5_failure("read", path);
  H5Handle sequence(
      *stamped ? H5Dopen2(file->get(), kSequenceDataset, H5P_DEFAULT) : H5I_INVALID_HID, H5Dclose);
  if (*stamped && !sequence.valid()) return hdf5_failure("open", path);
  const RowDatasets datasets{blocks.get(), arrival.get(),
                             sequence.valid() ? sequence.get() : H5I_INVALID_HID};
  Result<uint64_t> chunk = largest_chunk_bytes(datasets, path);
  if (!chunk) return chunk.status();
  if (H5Fincrement_filesize(file->get(), *chunk) < 0) return hdf5_failure("open", path);
  Result<uint64_t> extent = stored_rows(datasets, path);
  if (!extent) return extent.status();
  Result<std::vector<int64_t>> times = arrival_times(arrival.get(), *extent, path);
  if (!times) return times.status();

  // Unwritten rows read as zeros; no block arrives at the epoch.
  uint64_t rows = *extent;
  while (rows > 0 && (*times)[rows - 1] <= 0) --rows;
  if (Status cut = set_rows(datasets, rows, path); !cut) return cut;
  run.blocks = rows;
  run.bytes = rows * kPayloadSize;
  run.files = 1;
  run.ended_ns = std::max(run.started_ns, rows > 0 ? (*times)[rows - 1] : run.started_ns);
  if (*extent > rows)
    run.error = "cut off " + std::to_string(*extent - rows) + " blocks not wholly written";
  if (Status ended = write_run_end(file->get(), run, path); !ended) return ended;
  blocks.reset();
  arrival.reset();
  sequence.reset();
  if (!file->reset()) return hdf5_failure("close", path);
  // A killed writer leaves the disk space it held ahead of the end.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.valid()) release_room_beyond_end(fd.get());
  return Status::success();
}

}  // namespace mirvo::store
