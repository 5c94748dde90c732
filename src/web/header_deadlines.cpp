#include "header_deadlines.h"

#include <sys/socket.h>

namespace mirvo::web {
namespace {

// A quarter of a second late at most, at four wake-ups a second.
constexpr auto kCheckInterval = std::chrono::milliseconds(250);

}  // namespace

HeaderDeadlines::HeaderDeadlines(std::chrono::milliseconds limit) : limit_(limit) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

HeaderDeadlines::~HeaderDeadlines() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void HeaderDeadlines::opened(const void *connection, int fd) {
  std::lock_guard lock(mutex_);
  entries_[connection] = Entry{fd, Clock::now() + limit_};
}

void HeaderDeadlines::head_received(const void *connection) {
  set_deadline(connection, Clock::time_point::max());
}

void HeaderDeadlines::answered(const void *connection) {
  set_deadline(connection, Clock::now() + limit_);
}

void HeaderDeadlines::closed(const void *connection) {
  std::lock_guard lock(mutex_);
  entries_.erase(connection);
}

void HeaderDeadlines::set_deadline(const void *connection, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(connection);
  if (found != entries_.end()) found->second.deadline = deadline;
}

void HeaderDeadlines::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, kCheckInterval, [] { return false; });
    const auto now = Clock::now();
    for (auto &[connection, entry] : entries_) {
      if (entry.deadline > now) continue;
      // Under the lock: closed() comes before the library closes the
      // descriptor, so it cannot be another socket's by now.
      ::shutdown(entry.fd, SHUT_RDWR);
      entry.deadline = Clock::time_point::max();
    }
  }
}

}  // namespace mirvo::web
