#pragma once

// Reads the host process's standard output and error while it runs. The
// library prints "Waiting network connection request" each time its sender
// thread is back at the data port's accept; counting those lines tells the
// server side when a new data connection can no longer reach the previous
// session's bye handler.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "link.h"

namespace mirvo::soak {

class HostOutput {
 public:
  HostOutput(int stdout_fd, int stderr_fd);
  ~HostOutput();
  HostOutput(const HostOutput &) = delete;
  HostOutput &operator=(const HostOutput &) = delete;

  // True once the sender thread has waited for a connection `times` times.
  bool wait_until_accepting(std::uint64_t times, Millis limit);

  std::uint64_t failed_writes() const {
    return failed_writes_.load();
  }  // "TcpWrite error at location 6"
  std::uint64_t fatal_lines() const { return fatal_lines_.load(); }
  std::string error_text() const;  // all the host wrote on standard error
  std::string last_lines() const;  // the end of its standard output

  // Waits (bounded) until both streams ended, after the host exited.
  void finish(Millis limit);

 private:
  void run(int stdout_fd, int stderr_fd);
  void take_line(std::string_view line);

  mutable std::mutex mutex_;
  std::condition_variable accepting_changed_;
  std::uint64_t accepting_ = 0;
  std::string error_text_;
  std::string tail_;
  std::atomic<std::uint64_t> failed_writes_{0};
  std::atomic<std::uint64_t> fatal_lines_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace mirvo::soak
