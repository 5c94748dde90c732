#include "stream_only_writer.h"

namespace mirvo::jetstream {

using store::Status;

StreamOnlyWriter::StreamOnlyWriter(std::unique_ptr<store::CatalogRunWriter> catalog,
                                   std::unique_ptr<JetStreamSink> sink)
    : catalog_(std::move(catalog)), sink_(std::move(sink)) {}

Status StreamOnlyWriter::append(std::span<const std::byte> payload, int64_t arrival_ns) {
  Status status = sink_->append(payload, arrival_ns);
  if (!status) return status;
  return catalog_->append(payload, arrival_ns);
}

Status StreamOnlyWriter::finish(store::EndReason reason, const store::VerifyCounts &counts,
                                std::string_view error) {
  const Status streamed = sink_->finish(reason, counts, error);
  catalog_->count_stored(sink_->record().blocks);
  const Status recorded = catalog_->finish(reason, counts, sink_->record().error);
  return recorded ? streamed : recorded;
}

}  // namespace mirvo::jetstream
