#include "tee_writer.h"

namespace mirvo::jetstream {

using store::Status;

TeeWriter::TeeWriter(std::unique_ptr<store::RunWriter> first,
                     std::unique_ptr<store::RunWriter> second)
    : first_(std::move(first)), second_(std::move(second)) {}

Status TeeWriter::append(std::span<const std::byte> payload, int64_t arrival_ns) {
  // The writer with fewer blocks is the one this block has not reached yet.
  const uint64_t have_first = first_->record().blocks, have_second = second_->record().blocks;
  if (have_first <= have_second) {
    Status status = first_->append(payload, arrival_ns);
    if (!status) return status;
  }
  if (have_second <= have_first) return second_->append(payload, arrival_ns);
  return Status::success();
}

Status TeeWriter::flush() {
  Status first = first_->flush();
  Status second = second_->flush();
  return first ? second : first;
}

Status TeeWriter::finish(store::EndReason reason, const store::VerifyCounts &counts,
                         std::string_view error) {
  Status first = first_->finish(reason, counts, error);
  Status second = second_->finish(reason, counts, error);
  return first ? second : first;
}

}  // namespace mirvo::jetstream
