#include "receiver_handle.h"

#include <cmath>
#include <cstdio>

namespace mirvo::service {

int milliseconds(double seconds) { return static_cast<int>(std::lround(seconds * 1000.0)); }

std::string printable(const char *text) {
  std::string shown;
  for (const auto *byte = reinterpret_cast<const unsigned char *>(text); *byte != 0; ++byte) {
    if (*byte >= 0x20 && *byte < 0x7F && *byte != '\\' && *byte != '"') {
      shown += static_cast<char>(*byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", *byte);
      shown += escape;
    }
  }
  return shown;
}

std::unique_ptr<ReceiverHandle> ReceiverHandle::open(const std::string &host, double timeout,
                                                     std::string &error) {
  mirvo_rx *rx = nullptr;
  const int code = mirvo_rx_open(&rx, host.c_str(), milliseconds(timeout));
  if (code != MIRVO_RX_OK) {
    error = code == MIRVO_RX_ERR_RESOLVE
                ? "cannot resolve host '" + host + "'"
                : std::string("cannot open a receiver handle: ") + mirvo_rx_strerror(code);
    return nullptr;
  }
  return std::unique_ptr<ReceiverHandle>(new ReceiverHandle(rx));
}

ReceiverHandle::~ReceiverHandle() { mirvo_rx_close(rx_); }

void ReceiverHandle::set_timeout(double seconds) {
  mirvo_rx_set_timeout(rx_, milliseconds(seconds));
}

std::string ReceiverHandle::failure(int code) const {
  char text[512];
  mirvo_rx_last_error(rx_, text, sizeof text);
  if (text[0] != 0) return text;
  return mirvo_rx_strerror(code);
}

void ReceiverHandle::stop() { mirvo_rx_stop(rx_); }

}  // namespace mirvo::service
