#pragma once

#include <memory>

#include "catalog.h"
#include "run_writer.h"

namespace mirvo::store {

// A run whose blocks are kept elsewhere (the stream): only its catalog row
// is local, counting what was handed over. No data files, no sidecar.
class CatalogRunWriter final : public RunWriter {
 public:
  CatalogRunWriter(std::shared_ptr<Catalog> catalog, RunRecord record);
  ~CatalogRunWriter() override;

  using RunWriter::append;
  Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                std::optional<uint64_t> sequence) override;
  Status flush() override { return Status::success(); }
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return record_; }
  // Before finish: of the blocks handed over, `blocks` are stored where the
  // run is kept; the others were refused there and do not count.
  void count_stored(uint64_t blocks);

 private:
  std::shared_ptr<Catalog> catalog_;
  RunRecord record_;
  bool finished_ = false;
};

}  // namespace mirvo::store
