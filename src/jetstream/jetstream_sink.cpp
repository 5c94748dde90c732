#include "jetstream_sink.h"

#include <errno.h>

#include "end_reason.h"
#include "message_headers.h"
#include "producer_name.h"
#include "utc_time.h"

namespace mirvo::jetstream {

using store::Result;
using store::Status;

namespace {
// How often the acknowledged count is handed on: a crash loses at most this
// much of the count, never a block the count claims.
constexpr auto kKeptInterval = std::chrono::milliseconds(250);
}  // namespace

JetStreamSink::JetStreamSink(std::shared_ptr<JetStreamLink> link, store::RunRecord record,
                             KeptCallback kept)
    : link_(std::move(link)), window_(link_->window(record.producer)), record_(std::move(record)),
      kept_(std::move(kept)) {}

Result<std::unique_ptr<JetStreamSink>> JetStreamSink::create(std::shared_ptr<JetStreamLink> link,
                                                             store::RunRecord record,
                                                             KeptCallback kept) {
  if (!link) return Status::failure(EINVAL, "JetStream: no cluster link");
  if (!store::is_valid_producer_name(record.producer))
    return Status::failure(EINVAL, "JetStream: producer name '" + record.producer +
                                       "' cannot be a subject");
  std::unique_ptr<JetStreamSink> sink(
      new JetStreamSink(std::move(link), std::move(record), std::move(kept)));
  const store::RunRecord &run = sink->record_;
  OutgoingMessage start{start_id(run.producer, run.run),
                        {{kEventHeader, std::string(kRunStart)},
                         {kRunHeader, std::to_string(run.run)},
                         {kStartedHeader, std::to_string(run.started_ns)}},
                        {}};
  // The address text is any bytes: a payload, not a header.
  const auto *address = reinterpret_cast<const std::byte *>(run.address.data());
  start.payload.assign(address, address + run.address.size());
  sink->window_->add(std::move(start), false);
  sink->link_->wake();
  return sink;
}

void JetStreamSink::report_kept() {
  if (!kept_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_kept_report_) return;
  next_kept_report_ = now + kKeptInterval;
  const std::string prefix = record_.producer + "." + std::to_string(record_.run) + ".";
  const std::string first_left = window_->first_block_left_with(prefix);
  uint64_t kept = record_.blocks;
  if (!first_left.empty()) kept = parse_number(first_left.substr(prefix.size())).value_or(0);
  if (kept <= kept_reported_) return;
  kept_reported_ = kept;
  kept_(kept);
}

Status JetStreamSink::append(std::span<const std::byte> payload, int64_t arrival_ns,
                             std::optional<uint64_t>) {
  if (finished_) return Status::failure(EINVAL, "JetStream: append after the run ended");
  report_kept();
  if (payload.size() != store::kPayloadSize)
    return Status::failure(EINVAL, "JetStream: a block of " + std::to_string(payload.size()) +
                                       " bytes, not " + std::to_string(store::kPayloadSize));
  if (!window_->wait_for_room(link_->settings().append_wait)) {
    // The cause, where the stream gave one: it is what the operator acts on.
    std::string cause;
    if (const std::string refusal = window_->refusal(); !refusal.empty())
      cause = ": stream " + link_->settings().stream + " refuses them (" + refusal + ")";
    else if (const std::string problem = link_->stream_problem(); !problem.empty())
      cause = ": stream " + link_->settings().stream + " not available: " + problem;
    return Status::failure(EAGAIN, "JetStream: " + std::to_string(window_->max_pending()) +
                                       " publishes unacknowledged" + cause);
  }
  const uint64_t index = record_.blocks;
  window_->add({block_id(record_.producer, record_.run, index),
                {{kRunHeader, std::to_string(record_.run)},
                 {kIndexHeader, std::to_string(index)},
                 {kArrivalHeader, std::to_string(arrival_ns)}},
                {payload.begin(), payload.end()}},
               true);
  ++record_.blocks;
  record_.bytes += payload.size();
  link_->wake();
  return Status::success();
}

Status JetStreamSink::flush() { return Status::success(); }

Status JetStreamSink::finish(store::EndReason reason, const store::VerifyCounts &counts,
                             std::string_view error) {
  if (finished_) return Status::failure(EINVAL, "JetStream: the run has already ended");
  finished_ = true;
  const auto deadline = std::chrono::steady_clock::now() + link_->settings().finish_wait;
  const std::string prefix = record_.producer + "." + std::to_string(record_.run) + ".";
  // What the stream refused stays out of it for good once the run is over:
  // counted as not stored, so that the run's end says what the stream holds.
  const std::size_t refused = window_->withdraw_refused(prefix, link_->settings().finish_wait);
  record_.ended_ns = store::now_ns();
  record_.end_reason = reason;
  record_.counts = counts;
  record_.error = std::string(error);
  if (refused > 0) {
    record_.blocks -= refused;
    record_.bytes -= refused * store::kPayloadSize;
    const std::string refusal = std::to_string(refused) + (refused == 1 ? " block" : " blocks") +
                                " refused by stream " + link_->settings().stream +
                                ", not stored there";
    record_.error += (record_.error.empty() ? "" : "; ") + refusal;
    log_line(record_.producer + ": run " + std::to_string(record_.run) + ": " + refusal);
  }
  OutgoingMessage end{end_id(record_.producer, record_.run),
                      {{kEventHeader, std::string(kRunEnd)},
                       {kRunHeader, std::to_string(record_.run)},
                       {kStartedHeader, std::to_string(record_.started_ns)},
                       {kEndedHeader, std::to_string(*record_.ended_ns)},
                       {kEndReasonHeader, std::string(store::to_text(reason))},
                       {kBlocksHeader, std::to_string(record_.blocks)},
                       {kBytesHeader, std::to_string(record_.bytes)},
                       {kLostHeader, std::to_string(counts.lost)},
                       {kDuplicatedHeader, std::to_string(counts.duplicated)},
                       {kReorderedHeader, std::to_string(counts.reordered)},
                       {kCorruptHeader, std::to_string(counts.corrupt)}},
                      {}};
  const auto *text = reinterpret_cast<const std::byte *>(record_.error.data());
  end.payload.assign(text, text + record_.error.size());
  window_->add(std::move(end), false);
  link_->wake();
  const auto remaining = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()),
                                  std::chrono::milliseconds(100));
  const std::size_t left = window_->wait_settled(prefix, remaining);
  if (left == 0) return Status::success();
  return Status::failure(ETIMEDOUT, "JetStream: " + std::to_string(left) + " messages of run " +
                                        std::to_string(record_.run) +
                                        " unacknowledged at its end; still sending them");
}

}  // namespace mirvo::jetstream
