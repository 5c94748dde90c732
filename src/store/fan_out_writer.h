#pragma once

#include <memory>
#include <vector>

#include "run_writer.h"

namespace mirvo::store {

// A run written to several writers (the run files, the stream, ...). A block
// counts once every writer has it; when one refuses it, the retry of the same
// block goes only to the writers that do not have it yet, so none holds a
// block twice. The record is the first writer's.
class FanOutWriter final : public RunWriter {
 public:
  FanOutWriter(std::unique_ptr<RunWriter> first, std::vector<std::unique_ptr<RunWriter>> others);

  using RunWriter::append;
  Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                std::optional<uint64_t> sequence) override;
  // Every writer is flushed (finished) even after one fails; the first failure is returned.
  Status flush() override;
  Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) override;
  const RunRecord &record() const override { return writers_.front()->record(); }

 private:
  std::vector<std::unique_ptr<RunWriter>> writers_;  // never empty; the first is the record's
};

}  // namespace mirvo::store
