#pragma once

#include <functional>
#include <string>

#include "host_process.h"
#include "mirvoreceive.h"

namespace mirvo::test {

// "MIRVO_RX_ERR_TIMEOUT", so that a failed check reads in the library's terms.
std::string result_name(int code);

// A receiver handle that closes itself.
class RxHandle {
 public:
  explicit RxHandle(int timeout_ms = 10000, const char *host = "127.0.0.1");
  ~RxHandle() { mirvo_rx_close(rx_); }
  RxHandle(const RxHandle &) = delete;
  RxHandle &operator=(const RxHandle &) = delete;

  operator mirvo_rx *() const { return rx_; }
  // The last failure with its cause, for failure messages.
  std::string why() const;

 private:
  mirvo_rx *rx_ = nullptr;
};

// `call` (a mirvo_rx_* call), tried again while nobody listens yet, for at
// most `limit`: a producer opens its ports a moment after it starts.
int when_listening(const std::function<int()> &call, Millis limit = 10s);

inline int connect_when_listening(mirvo_rx *rx) {
  return when_listening([rx] { return mirvo_rx_connect(rx); });
}

}  // namespace mirvo::test
