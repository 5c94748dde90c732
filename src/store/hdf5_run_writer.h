#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "catalog.h"
#include "file_descriptor.h"
#include "hdf5_handle.h"
#include "interval_syncer.h"
#include "run_writer.h"
#include "store_settings.h"

namespace mirvo::store {

// A run as one HDF5 file, run-<n>.h5, written in SWMR mode so that readers
// can follow it while it grows. Disk space for the next rows is reserved
// before HDF5 writes them, so a full disk fails an append before the file
// is touched and the same block can be appended again.
class Hdf5RunWriter final : public RunWriter, private IntervalSyncable {
 public:
  // record carries the run number and start reserved in the catalog; creates
  // the file with its datasets and start attributes, and the sidecar.
  // syncer, if any, flushes and syncs the run about once a second.
  static Result<std::unique_ptr<Hdf5RunWriter>> create(const StoreSettings &settings,
                                                       std::shared_ptr<Catalog> catalog,
                                                       std::shared_ptr<IntervalSyncer> syncer,
                                                       RunRecord record);
  ~Hdf5RunWriter() override;

  Status append(std::span<const std::byte> payload, int64_t arrival_ns) override;
  Status flush() override;
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return record_; }

 private:
  Hdf5RunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog, RunRecord record);
  void sync_if_due(Clock::time_point now) override;
  Status open_file();
  Status reserve_room();
  void release_room();
  Status write_row(uint64_t row, std::span<const std::byte> payload, int64_t arrival_ns);
  Status flush_now();
  Status close_file();

  StoreSettings settings_;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<IntervalSyncer> syncer_;
  RunRecord record_;
  std::filesystem::path directory_;
  std::filesystem::path path_;
  FileDescriptor room_;  // the file's own descriptor, for reserving and syncing
  uint64_t reserved_ = 0;
  H5Handle file_;
  H5Handle blocks_;
  H5Handle arrival_;
  H5Handle block_row_;    // memory space of one block
  H5Handle arrival_row_;  // memory space of one arrival time
  bool finished_ = false;
  // Guards the file against the syncer's thread; the writer's own calls come
  // from one thread.
  std::mutex mutex_;
  uint64_t flushed_blocks_ = 0;
  Status deferred_failure_;  // the syncer's, reported by the next append
  Clock::time_point last_flush_;
};

}  // namespace mirvo::store
