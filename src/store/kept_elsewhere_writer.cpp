#include "kept_elsewhere_writer.h"

namespace mirvo::store {

KeptElsewhereWriter::KeptElsewhereWriter(std::unique_ptr<CatalogRunWriter> catalog,
                                         std::unique_ptr<RunWriter> keeper)
    : catalog_(std::move(catalog)), keeper_(std::move(keeper)) {}

Status KeptElsewhereWriter::append(std::span<const std::byte> payload, int64_t arrival_ns,
                                   std::optional<uint64_t> sequence) {
  Status status = keeper_->append(payload, arrival_ns, sequence);
  if (!status) return status;
  return catalog_->append(payload, arrival_ns, sequence);
}

Status KeptElsewhereWriter::finish(EndReason reason, const VerifyCounts &counts,
                                   std::string_view error) {
  const Status kept = keeper_->finish(reason, counts, error);
  catalog_->count_stored(keeper_->record().blocks);
  const Status recorded = catalog_->finish(reason, counts, keeper_->record().error);
  return recorded ? kept : recorded;
}

}  // namespace mirvo::store
