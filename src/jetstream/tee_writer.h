#pragma once

#include <memory>

#include "run_writer.h"

namespace mirvo::jetstream {

// A run written to two writers (the run files on disk and the stream). A
// block counts once both have it; when one refuses it, the retry of the same
// block goes only to the one that does not have it yet, so neither holds a
// block twice. The record is the first writer's.
class TeeWriter final : public store::RunWriter {
 public:
  TeeWriter(std::unique_ptr<store::RunWriter> first, std::unique_ptr<store::RunWriter> second);

  store::Status append(std::span<const std::byte> payload, int64_t arrival_ns) override;
  store::Status flush() override;
  store::Status finish(store::EndReason reason, const store::VerifyCounts &counts,
                       std::string_view error) override;
  const store::RunRecord &record() const override { return first_->record(); }

 private:
  std::unique_ptr<store::RunWriter> first_, second_;
};

}  // namespace mirvo::jetstream
