#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "nats_handles.h"

namespace mirvo::jetstream {

// Looks at the stream once a second and counts the messages it discarded
// to stay within its limits, with a log line when it begins to and one
// when it has stopped for a while (with how many).
class StreamWatch {
 public:
  // `connection` outlives the watch; `discard_old` is what the stream was
  // set up with, for the log's words.
  StreamWatch(natsConnection *connection, std::string stream, bool discard_old);
  ~StreamWatch();
  StreamWatch(const StreamWatch &) = delete;
  StreamWatch &operator=(const StreamWatch &) = delete;

  // Starts looking; called once the stream exists.
  void start();
  // Messages discarded since the service started (every producer's: the
  // stream is shared).
  std::uint64_t discarded() const { return discarded_; }

 private:
  void run();
  void look();
  void end_episode();

  natsConnection *const connection_;
  const std::string stream_;
  const bool discard_old_;
  ContextHandle context_;
  std::atomic<std::uint64_t> discarded_{0};
  // Used by the watching thread only.
  bool seen_ = false;
  std::uint64_t last_sequence_ = 0, messages_ = 0;
  std::uint64_t episode_ = 0;
  std::chrono::steady_clock::time_point last_discard_{};
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirvo::jetstream
