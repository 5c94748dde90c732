#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace mirvo::web {

// The time a connection has to send a whole request head: from its opening,
// and again from each answer on a kept-alive connection. The library's own
// time-out counts from the last byte only, so a client sending one byte a
// second would be kept for ever. A thread of its own shuts down the sockets
// past their deadline; the library then sees the end and closes them.
class HeaderDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HeaderDeadlines(std::chrono::milliseconds limit);
  ~HeaderDeadlines();
  HeaderDeadlines(const HeaderDeadlines &) = delete;
  HeaderDeadlines &operator=(const HeaderDeadlines &) = delete;

  // `connection` names the connection; `fd` is its socket, valid until closed().
  void opened(const void *connection, int fd);
  void head_received(const void *connection);  // no deadline while it is answered
  void answered(const void *connection);       // the next head is due
  // Before the library closes the socket: after it, the descriptor is never touched.
  void closed(const void *connection);

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;  // max(): none
  };
  void set_deadline(const void *connection, Clock::time_point deadline);
  void run(std::stop_token stop);

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;  // entries_, and a shutdown of one of their sockets
  std::condition_variable_any wake_;
  std::map<const void *, Entry> entries_;
  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace mirvo::web
