#include "receiver_handle.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace mirvo::tools {

int timeout_millis(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms < static_cast<double>(INT_MAX) + 1)) return 0;
  return std::max(1, static_cast<int>(ms));
}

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

ReceiverHandle::ReceiverHandle(const std::string &host, double timeout) {
  const int code = mirvo_rx_open(&rx_, host.c_str(), timeout_millis(timeout));
  if (code == MIRVO_RX_ERR_RESOLVE)
    open_failure_ = "cannot resolve host '" + printable(host.c_str()) + "'";
  else if (code != MIRVO_RX_OK)
    open_failure_ = "cannot open a receiver handle for " + printable(host.c_str()) + ": " +
                    mirvo_rx_strerror(code);
}

std::string ReceiverHandle::failure(int code) const {
  char text[512];
  mirvo_rx_last_error(rx_, text, sizeof text);
  if (text[0] != 0) return text;
  return mirvo_rx_strerror(code);
}

}  // namespace mirvo::tools
