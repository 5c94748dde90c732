#pragma once

#include <functional>
#include <memory>

#include "jetstream_link.h"
#include "publish_window.h"
#include "run_writer.h"

namespace mirvo::jetstream {

// One run of one producer into the stream: a message per block, and the
// run's start and end as messages of their own. An append waits for room in
// the producer's window (max_pending unacknowledged) for about a second and
// then fails, to be retried with the same block, as on a full disk.
class JetStreamSink final : public store::RunWriter {
 public:
  // `record` names the producer and the run (as the catalog reserved them)
  // and its start; the run-start message goes out at once.
  // `kept`, when given, hears now and then how many of the run's first
  // blocks the stream has acknowledged, all of them, in order.
  using KeptCallback = std::function<void(uint64_t blocks)>;
  static store::Result<std::unique_ptr<JetStreamSink>>
  create(std::shared_ptr<JetStreamLink> link, store::RunRecord record, KeptCallback kept = {});

  using store::RunWriter::append;
  store::Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                       std::optional<uint64_t> sequence) override;
  // Acknowledgements are what makes a message durable; nothing to force here.
  store::Status flush() override;
  // Sends the run-end message and waits (finish_wait) for every message of
  // the run to be acknowledged. What is still unacknowledged then stays with
  // the link, which keeps sending it.
  store::Status finish(store::EndReason reason, const store::VerifyCounts &counts,
                       std::string_view error) override;
  const store::RunRecord &record() const override { return record_; }

 private:
  JetStreamSink(std::shared_ptr<JetStreamLink> link, store::RunRecord record, KeptCallback kept);
  void report_kept();
  std::shared_ptr<JetStreamLink> link_;
  std::shared_ptr<PublishWindow> window_;
  store::RunRecord record_;
  KeptCallback kept_;
  uint64_t kept_reported_ = 0;
  std::chrono::steady_clock::time_point next_kept_report_{};
  bool finished_ = false;
};

}  // namespace mirvo::jetstream
