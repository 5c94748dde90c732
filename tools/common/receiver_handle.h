#pragma once

#include <string>

#include "mirvoreceive.h"

namespace mirvo::tools {

// Seconds as the library's milliseconds: at least 1, and 0 (no limit) for
// what lies beyond the longest wait it can take (about 24.8 days).
int timeout_millis(double seconds);

// A peer's text for a log line or a report: bytes outside printable ASCII,
// the backslash and the double quote as \xNN, so that a quoted text stays
// one and a line stays one line.
std::string printable(const char *text);

// One libmirvoreceive handle, closed when it goes. The host is resolved
// when the handle opens, so a handle is made afresh for every session.
class ReceiverHandle {
 public:
  // Opens the handle; when it cannot be had, it tests false and
  // open_failure() says why.
  ReceiverHandle(const std::string &host, double timeout);
  ~ReceiverHandle() { mirvo_rx_close(rx_); }
  ReceiverHandle(const ReceiverHandle &) = delete;
  ReceiverHandle &operator=(const ReceiverHandle &) = delete;

  explicit operator bool() const { return rx_ != nullptr; }
  // Why the handle could not be opened ("cannot resolve host 'daq-1'").
  const std::string &open_failure() const { return open_failure_; }

  mirvo_rx *get() const { return rx_; }
  // The data connection's descriptor, -1 when none is open.
  int fd() const { return mirvo_rx_fd(rx_); }
  void set_timeout(double seconds) { mirvo_rx_set_timeout(rx_, timeout_millis(seconds)); }
  // The library's text of the last failure, or its code's text.
  std::string failure(int code) const;
  // Ends the current wait and every later one; any thread.
  void stop() { mirvo_rx_stop(rx_); }

 private:
  mirvo_rx *rx_ = nullptr;
  std::string open_failure_;
};

}  // namespace mirvo::tools
