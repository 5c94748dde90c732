#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "catalog.h"
#include "file_descriptor.h"
#include "run_writer.h"
#include "store_settings.h"

namespace mirvo::store {

// A run as plain files of payloads, one after another, rotated at
// rotate_bytes. Every append writes at the end of the whole blocks already
// counted, so a failed write is cut off or overwritten by the retry.
class RawRunWriter final : public RunWriter {
 public:
  // record carries the run number and start reserved in the catalog; creates
  // the first data file and the sidecar.
  static Result<std::unique_ptr<RawRunWriter>>
  create(const StoreSettings &settings, std::shared_ptr<Catalog> catalog, RunRecord record);
  ~RawRunWriter() override;

  Status append(std::span<const std::byte> payload, int64_t arrival_ns) override;
  Status flush() override;
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return record_; }

 private:
  RawRunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog, RunRecord record);
  std::filesystem::path file_path(uint32_t index) const;
  Status next_file();
  Status sync_now();

  StoreSettings settings_;
  std::shared_ptr<Catalog> catalog_;
  RunRecord record_;
  std::filesystem::path directory_;
  FileDescriptor file_;
  uint64_t file_bytes_ = 0;  // whole blocks in the current file
  bool directory_synced_ = true;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_sync_;
};

}  // namespace mirvo::store
