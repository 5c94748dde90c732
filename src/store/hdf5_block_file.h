#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "file_descriptor.h"
#include "hdf5_handle.h"
#include "hdf5_run_file.h"
#include "run_record.h"
#include "run_writer.h"
#include "status.h"
#include "store_settings.h"

namespace mirvo::store {

// The HDF5 file of a run's blocks while it is written, in SWMR mode so that
// readers can follow it as it grows. HDF5 serialises its calls across
// threads, so its calls are kept few and short: uncompressed blocks are
// written by this class itself, straight into the place HDF5 allocated for
// their chunk; HDF5 grows the blocks' extent once per chunk, and the
// arrival times (and stamp numbers) follow in batches of 1024 rows and at
// every flush.
// Compressed blocks go through HDF5 in batches of up to a chunk. Disk space
// for a batch, and for each chunk, is reserved before its first row is
// taken, so a full disk fails an append before the file is touched and the
// same block can be appended again. One thread at a time.
class Hdf5BlockFile {
 public:
  // Creates path, which must not exist yet, with its datasets and the start
  // attributes of run.
  static Result<std::unique_ptr<Hdf5BlockFile>>
  create(const std::filesystem::path &path, const RunRecord &run, const Hdf5Settings &settings);
  // Closes the file as it stands (close_as_is without a sync).
  ~Hdf5BlockFile();
  Hdf5BlockFile(const Hdf5BlockFile &) = delete;
  Hdf5BlockFile &operator=(const Hdf5BlockFile &) = delete;

  // Appends row rows(); on failure rows() is unchanged. Readers see it, and a
  // killed process leaves it, once flushed. sequence goes to a stamped run's
  // `sequence`.
  Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                uint64_t sequence = kBrokenStamp);
  // Drops the rows from `rows` on (the last append, when syncing it failed).
  Status cut_to(uint64_t rows);
  uint64_t rows() const { return rows_; }
  // Writes the rows taken and makes them visible to readers; the data still
  // needs a sync.
  Status flush();
  // A lasting failure naming the file when it was removed, or cut below the
  // blocks written into it, by someone else. Compressed blocks are HDF5's to
  // place, so for them only a removed file is noticed.
  Status check_intact() const;
  // The file's own descriptor, for syncing its data.
  int descriptor() const { return room_.get(); }
  const std::filesystem::path &path() const { return path_; }

  // Writes the end attributes of run (its end, counts and error), closes the
  // file, syncs it and frees the room held ahead of it. Once.
  Status close(const RunRecord &run);
  // Closes the file with the rows appended and the end attributes as they
  // were, as a run that did not end; syncs it if asked.
  void close_as_is(bool sync);

 private:
  Hdf5BlockFile(std::filesystem::path path, FileDescriptor room, const RunRecord &run,
                const Hdf5Settings &settings);
  RowDatasets datasets() const;
  Status open(const RunRecord &run, const Hdf5Settings &settings);
  Status reserve_room();
  void release_room();
  Status write_block(std::span<const std::byte> payload);
  Status locate_chunk(uint64_t row);
  Status resize(uint64_t rows);
  Status write_pending();
  Status close_handles();

  std::filesystem::path path_;
  FileDescriptor room_;  // the file's own descriptor, for reserving and syncing
  uint32_t chunk_blocks_;
  bool direct_;  // uncompressed: blocks written here, not through HDF5
  std::size_t batch_rows_;
  // The chunk that direct writes go to: its first row and file offset.
  uint64_t chunk_row_ = 0;
  haddr_t chunk_address_ = HADDR_UNDEF;
  uint64_t reserved_ = 0;
  uint64_t written_end_ = 0;               // the end of the blocks written directly, 0 when unknown
  uint64_t rows_ = 0;                      // written and pending
  uint64_t written_ = 0;                   // in the file
  uint64_t extent_ = 0;                    // the blocks' rows HDF5 was last told
  std::vector<std::byte> pending_blocks_;  // compressed only
  std::vector<int64_t> pending_arrival_;
  bool stamped_;
  std::vector<uint64_t> pending_sequence_;  // stamped only
  H5Handle file_;
  H5Handle blocks_;
  H5Handle arrival_;
  H5Handle sequence_;
};

}  // namespace mirvo::store
