#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "catalog.h"
#include "hdf5_block_file.h"
#include "interval_syncer.h"
#include "run_writer.h"
#include "store_settings.h"

namespace mirvo::store {

// A run as one HDF5 file, run-<n>.h5 (an Hdf5BlockFile), its sidecar and its
// catalog row. Uncompressed rows are flushed to the file every few tens of
// milliseconds, so a killed service loses about what the raw format does
// (compressed ones about once a second); the sync policy only says when they
// are made durable against a crash of the machine. A file removed or cut by
// someone else is noticed at the next append or flush: the run then holds
// no blocks it can vouch for and ends storage-failed.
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

  using RunWriter::append;
  Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                std::optional<uint64_t> sequence) override;
  Status flush() override;
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return record_; }

 private:
  Hdf5RunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog, RunRecord record);
  void sync_if_due(Clock::time_point now) override;
  Status flush_rows(Clock::time_point now);
  Status lose(Status fault);

  StoreSettings settings_;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<IntervalSyncer> syncer_;
  RunRecord record_;
  std::filesystem::path directory_;
  Clock::duration flush_interval_;
  std::unique_ptr<Hdf5BlockFile> file_;
  bool finished_ = false;
  // Guards the file against the syncer's thread; the writer's own calls come
  // from one thread.
  std::mutex mutex_;
  uint64_t flushed_blocks_ = 0;
  uint64_t synced_blocks_ = 0;
  Status deferred_failure_;  // the syncer's, reported by the next append
  Status lost_;              // the file was removed or cut: the run is over
  Clock::time_point last_flush_;
  Clock::time_point last_sync_;
};

}  // namespace mirvo::store
