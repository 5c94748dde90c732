#pragma once

#include <memory>

#include "catalog_run_writer.h"
#include "jetstream_sink.h"

namespace mirvo::jetstream {

// A run kept only in the stream, with its catalog row local. The row counts
// what the stream stored: the run's blocks that the stream refused are not
// in it, and its error says how many.
class StreamOnlyWriter final : public store::RunWriter {
 public:
  StreamOnlyWriter(std::unique_ptr<store::CatalogRunWriter> catalog,
                   std::unique_ptr<JetStreamSink> sink);

  store::Status append(std::span<const std::byte> payload, int64_t arrival_ns) override;
  store::Status flush() override { return store::Status::success(); }
  // The stream's end first, then the catalog row with what the stream kept.
  store::Status finish(store::EndReason reason, const store::VerifyCounts &counts,
                       std::string_view error) override;
  const store::RunRecord &record() const override { return catalog_->record(); }

 private:
  std::unique_ptr<store::CatalogRunWriter> catalog_;
  std::unique_ptr<JetStreamSink> sink_;
};

}  // namespace mirvo::jetstream
