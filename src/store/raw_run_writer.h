#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "catalog.h"
#include "file_descriptor.h"
#include "interval_syncer.h"
#include "run_writer.h"
#include "store_settings.h"

namespace mirvo::store {

// A run as plain files of payloads, one after another, rotated at
// rotate_bytes. Every append writes at the end of the whole blocks already
// counted, so a failed write is cut off or overwritten by the retry. A file
// removed or cut by someone else while written is noticed at the next
// append or at the end (an fstat, cheap beside the write): the run then
// counts what is left on disk and ends storage-failed.
class RawRunWriter final : public RunWriter, private IntervalSyncable {
 public:
  // record carries the run number and start reserved in the catalog; creates
  // the first data file and the sidecar. syncer, if any, makes the run's
  // data durable about once a second.
  static Result<std::unique_ptr<RawRunWriter>> create(const StoreSettings &settings,
                                                      std::shared_ptr<Catalog> catalog,
                                                      std::shared_ptr<IntervalSyncer> syncer,
                                                      RunRecord record);
  ~RawRunWriter() override;

  using RunWriter::append;
  Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                std::optional<uint64_t> sequence) override;
  Status flush() override;
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return record_; }

 private:
  RawRunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog, RunRecord record);
  void sync_if_due(Clock::time_point now) override;
  std::filesystem::path file_path(uint32_t index) const;
  Status next_file();
  Status sync_now();
  Status check_file();

  StoreSettings settings_;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<IntervalSyncer> syncer_;
  RunRecord record_;
  std::filesystem::path directory_;
  FileDescriptor file_;
  uint64_t file_bytes_ = 0;  // whole blocks in the current file
  bool directory_synced_ = true;
  bool finished_ = false;
  // Guards the file's state against the syncer's thread; the writer's own
  // calls come from one thread.
  std::mutex file_mutex_;
  uint64_t synced_blocks_ = 0;
  Status deferred_failure_;  // the syncer's, reported by the next append
  Status lost_;              // the current file was removed or cut: the run is over
  Clock::time_point last_sync_;
};

}  // namespace mirvo::store
