#pragma once

#include <memory>

#include "catalog_run_writer.h"

namespace mirvo::store {

// A run kept only by another writer (the stream), with its catalog row
// local. The row counts what that writer stored: the run's blocks it refused
// are not in it, and its error says how many.
class KeptElsewhereWriter final : public RunWriter {
 public:
  KeptElsewhereWriter(std::unique_ptr<CatalogRunWriter> catalog, std::unique_ptr<RunWriter> keeper);

  using RunWriter::append;
  Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                std::optional<uint64_t> sequence) override;
  Status flush() override { return Status::success(); }
  // The keeper's end first, then the catalog row with what the keeper kept.
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return catalog_->record(); }

 private:
  std::unique_ptr<CatalogRunWriter> catalog_;
  std::unique_ptr<RunWriter> keeper_;
};

}  // namespace mirvo::store
