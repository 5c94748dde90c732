/*
 * Lets tests hold a receiver handle without closing it by hand and shows its results by name
 * instead of number. The constructor opens the handle, and why() turns the handle's last error
 * into text for a failed check. when_listening() repeats a call only while it reports a refused
 * connection.
 */
#include "rx_handle.h"

#include <gtest/gtest.h>

#include <thread>

namespace mirvo::test {

std::string result_name(int code) {
  switch (code) {
    case MIRVO_RX_OK: return "MIRVO_RX_OK";
    case MIRVO_RX_BLOCK: return "MIRVO_RX_BLOCK";
    case MIRVO_RX_END: return "MIRVO_RX_END";
    case MIRVO_RX_CLOSED: return "MIRVO_RX_CLOSED";
    case MIRVO_RX_ERR_ARGS: return "MIRVO_RX_ERR_ARGS";
    case MIRVO_RX_ERR_STATE: return "MIRVO_RX_ERR_STATE";
    case MIRVO_RX_ERR_RESOLVE: return "MIRVO_RX_ERR_RESOLVE";
    case MIRVO_RX_ERR_REFUSED: return "MIRVO_RX_ERR_REFUSED";
    case MIRVO_RX_ERR_TIMEOUT: return "MIRVO_RX_ERR_TIMEOUT";
    case MIRVO_RX_ERR_TRUNCATED: return "MIRVO_RX_ERR_TRUNCATED";
    case MIRVO_RX_ERR_PROTOCOL: return "MIRVO_RX_ERR_PROTOCOL";
    case MIRVO_RX_ERR_REJECTED: return "MIRVO_RX_ERR_REJECTED";
    case MIRVO_RX_ERR_SYSTEM: return "MIRVO_RX_ERR_SYSTEM";
    case MIRVO_RX_ERR_NOMEM: return "MIRVO_RX_ERR_NOMEM";
    case MIRVO_RX_ERR_STOPPED: return "MIRVO_RX_ERR_STOPPED";
    default: return "unknown result " + std::to_string(code);
  }
}

RxHandle::RxHandle(int timeout_ms, const char *host) {
  const int opened = mirvo_rx_open(&rx_, host, timeout_ms);
  // A non-fatal check, since gtest's fatal macros cannot be used in a constructor; the object
  // therefore exists even after a failed open.
  EXPECT_EQ(result_name(opened), "MIRVO_RX_OK");
}

std::string RxHandle::why() const {
  char text[512];
  const int code = mirvo_rx_last_error(rx_, text, sizeof text);
  return "last error " + result_name(code) + ": " + text;
}

int when_listening(const std::function<int()> &call, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int result = call();
    // The deadline is looked at after the call, so the call runs at least once, even with a limit
    // of 0.
    if (result != MIRVO_RX_ERR_REFUSED || std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace mirvo::test
