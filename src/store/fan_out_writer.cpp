#include "fan_out_writer.h"

#include <algorithm>

namespace mirvo::store {

FanOutWriter::FanOutWriter(std::unique_ptr<RunWriter> first,
                           std::vector<std::unique_ptr<RunWriter>> others) {
  writers_.reserve(others.size() + 1);
  writers_.push_back(std::move(first));
  for (auto &writer : others) writers_.push_back(std::move(writer));
}

Status FanOutWriter::append(std::span<const std::byte> payload, int64_t arrival_ns,
                            std::optional<uint64_t> sequence) {
  // Every writer is at the most any holds or one behind it. When all are
  // level the block is new and goes to each; otherwise it is the retry of a
  // block that only those behind still miss.
  uint64_t most = 0;
  for (const auto &writer : writers_) most = std::max(most, writer->record().blocks);
  bool level = true;
  for (const auto &writer : writers_) level = level && writer->record().blocks == most;
  for (const auto &writer : writers_) {
    if (!level && writer->record().blocks == most) continue;
    Status status = writer->append(payload, arrival_ns, sequence);
    if (!status) return status;
  }
  return Status::success();
}

Status FanOutWriter::flush() {
  Status result = Status::success();
  for (const auto &writer : writers_) {
    Status status = writer->flush();
    if (result && !status) result = std::move(status);
  }
  return result;
}

Status FanOutWriter::finish(EndReason reason, const VerifyCounts &counts, std::string_view error) {
  Status result = Status::success();
  for (const auto &writer : writers_) {
    Status status = writer->finish(reason, counts, error);
    if (result && !status) result = std::move(status);
  }
  return result;
}

}  // namespace mirvo::store
