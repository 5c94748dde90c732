#include "catalog_run_writer.h"

#include <cerrno>

#include "utc_time.h"

namespace mirvo::store {

CatalogRunWriter::CatalogRunWriter(std::shared_ptr<Catalog> catalog, RunRecord record)
    : catalog_(std::move(catalog)), record_(std::move(record)) {}

CatalogRunWriter::~CatalogRunWriter() {
  // Left unfinished, the row stays open and the next start closes it as
  // interrupted.
}

Status CatalogRunWriter::append(std::span<const std::byte> payload, int64_t,
                                std::optional<uint64_t>) {
  if (finished_) return Status::failure(EINVAL, "append after the run ended");
  if (payload.size() != kPayloadSize)
    return Status::failure(EINVAL, "a block of " + std::to_string(payload.size()) + " bytes, not " +
                                       std::to_string(kPayloadSize));
  ++record_.blocks;
  record_.bytes += kPayloadSize;
  return Status::success();
}

void CatalogRunWriter::count_stored(uint64_t blocks) {
  if (blocks >= record_.blocks) return;
  record_.blocks = blocks;
  record_.bytes = blocks * kPayloadSize;
}

Status CatalogRunWriter::finish(EndReason reason, const VerifyCounts &counts,
                                std::string_view error) {
  if (finished_) return Status::failure(EINVAL, "the run has already ended");
  finished_ = true;
  record_.ended_ns = now_ns();
  record_.end_reason = reason;
  record_.counts = counts;
  record_.error = std::string(error);
  return catalog_->update(record_);
}

}  // namespace mirvo::store
