#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "jetstream_settings.h"
#include "nats_handles.h"
#include "publish_counters.h"
#include "publish_window.h"
#include "status.h"
#include "stream_watch.h"

namespace mirvo::jetstream {

// One connection to a JetStream cluster, shared by the sinks of every
// producer. Reconnection is the client library's; its events go to standard
// error. A thread of the link sends what is due (republishes, and what an
// append could not send while the connection was away) and creates the
// stream once the cluster answers. Each message is published with a reply
// subject of the link's own, "<inbox>.<window>.<message id>", where the
// stream's acknowledgement comes back.
class JetStreamLink {
 public:
  // Fails only on settings the client refuses; a cluster that is not there
  // yet is waited for in the background.
  static store::Result<std::shared_ptr<JetStreamLink>> connect(JetStreamSettings settings);
  ~JetStreamLink();
  JetStreamLink(const JetStreamLink &) = delete;
  JetStreamLink &operator=(const JetStreamLink &) = delete;

  const JetStreamSettings &settings() const { return settings_; }
  // The window of `producer`, made on first use; it lives as long as the link.
  std::shared_ptr<PublishWindow> window(std::string_view producer);
  // Asks the link's thread to send what is due now. The caller never waits
  // on the network: a write to a cut-off server may block for seconds.
  void wake();

  PublishCounters counters(std::string_view producer) const;
  // Waits at most `limit` until every window is empty; the messages left.
  std::size_t wait_settled(std::chrono::milliseconds limit);
  // "connected", "connecting", "reconnecting", "disconnected" or "closed".
  std::string state() const;
  bool stream_ready() const { return stream_ready_; }
  // Why the stream cannot be used yet; empty once it can.
  std::string stream_problem() const;
  // Messages the stream discarded by its limits since the link began.
  std::uint64_t discarded() const { return watch_ ? watch_->discarded() : 0; }

  // Called by the client library's threads.
  void on_reply(natsMsg *reply);
  void on_connection_event(const char *event);

 private:
  explicit JetStreamLink(JetStreamSettings settings);
  bool ensure_stream();
  bool stream_as_configured(const jsStreamInfo &info);
  void stream_unavailable(const std::string &why);
  void run_sender();
  void send_due(PublishWindow &window);

  JetStreamSettings settings_;
  ConnectionHandle connection_;
  ContextHandle context_;  // for the stream's management only
  SubscriptionHandle replies_;
  std::string inbox_;
  std::atomic<bool> stream_ready_{false};
  bool stream_failure_said_ = false;
  mutable std::mutex problem_mutex_;
  std::string stream_problem_;
  std::unique_ptr<StreamWatch> watch_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<PublishWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<PublishWindow>, std::less<>> windows_by_number_;
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  bool woken_ = false;
  std::atomic<bool> reconnected_{false};
  std::thread sender_;
};

// "<program>: JetStream: <text>" on standard error, one line.
void log_line(const std::string &text);

}  // namespace mirvo::jetstream
