#pragma once

#include <memory>
#include <string>

#include "mirvoreceive.h"

namespace mirvo::service {

// One libmirvoreceive handle, closed when it goes. The host is resolved
// when the handle opens, so a handle is made afresh for every session.
class ReceiverHandle {
 public:
  // nullptr when the handle cannot be had, with the reason in `error`.
  static std::unique_ptr<ReceiverHandle> open(const std::string &host, double timeout,
                                              std::string &error);
  ~ReceiverHandle();
  ReceiverHandle(const ReceiverHandle &) = delete;
  ReceiverHandle &operator=(const ReceiverHandle &) = delete;

  mirvo_rx *get() const { return rx_; }
  void set_timeout(double seconds);
  // The library's text of the last failure, or its code's text.
  std::string failure(int code) const;
  // Ends the current wait and every later one; any thread.
  void stop();

 private:
  explicit ReceiverHandle(mirvo_rx *rx) : rx_(rx) {}
  mirvo_rx *rx_;
};

int milliseconds(double seconds);

// A producer's address text with non-printing bytes as \xNN, for log lines.
std::string printable(const char *text);

}  // namespace mirvo::service
