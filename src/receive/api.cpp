// The C edge: argument checks, then the receiver; nothing throws past it.
#include <new>

#include "mirvoreceive.h"
#include "options.h"
#include "receiver.h"

struct mirvo_rx {
  template <typename... Args>
  explicit mirvo_rx(Args &&...args) : receiver(std::forward<Args>(args)...) {}
  mirvo::rx::Receiver receiver;
};

namespace {

using mirvo::rx::failure;
using mirvo::rx::Outcome;

// Runs `call` on rx's receiver and records a failure as its last error.
template <typename Call>
int run(mirvo_rx *rx, Call &&call) {
  if (rx == nullptr) return MIRVO_RX_ERR_ARGS;
  Outcome outcome;
  try {
    outcome = call(rx->receiver);
  } catch (const std::bad_alloc &) {
    outcome = failure(MIRVO_RX_ERR_NOMEM, "out of memory");
  } catch (const std::exception &error) {
    outcome = failure(MIRVO_RX_ERR_SYSTEM, error.what());
  } catch (...) {
    outcome = failure(MIRVO_RX_ERR_SYSTEM, "unexpected failure");
  }
  try {
    return rx->receiver.last_error().note(outcome);
  } catch (...) {
    return outcome.code;
  }
}

int bad_argument(mirvo_rx *rx, const char *text) {
  return run(rx, [text](mirvo::rx::Receiver &) { return failure(MIRVO_RX_ERR_ARGS, text); });
}

}  // namespace

extern "C" {

MIRVO_RX_EXPORT int mirvo_rx_open(mirvo_rx **rx, const char *host, int timeout_ms) {
  if (rx == nullptr) return MIRVO_RX_ERR_ARGS;
  *rx = nullptr;
  if (host == nullptr || timeout_ms < 0) return MIRVO_RX_ERR_ARGS;
  try {
    Outcome outcome;
    auto *made = new (std::nothrow) mirvo_rx(host, timeout_ms, outcome);
    if (made == nullptr) return MIRVO_RX_ERR_NOMEM;
    if (outcome.failed()) {
      delete made;
      return outcome.code;
    }
    *rx = made;
    return MIRVO_RX_OK;
  } catch (const std::bad_alloc &) {
    return MIRVO_RX_ERR_NOMEM;
  } catch (...) {
    return MIRVO_RX_ERR_SYSTEM;
  }
}

MIRVO_RX_EXPORT void mirvo_rx_close(mirvo_rx *rx) { delete rx; }

MIRVO_RX_EXPORT int mirvo_rx_set_option(mirvo_rx *rx, const char *name, int64_t value) {
  return run(
      rx, [name, value](mirvo::rx::Receiver &r) { return mirvo::rx::set_option(r, name, value); });
}

MIRVO_RX_EXPORT int mirvo_rx_set_timeout(mirvo_rx *rx, int timeout_ms) {
  return mirvo_rx_set_option(rx, MIRVO_RX_OPT_TIMEOUT, timeout_ms);
}

MIRVO_RX_EXPORT int mirvo_rx_set_receive_buffer(mirvo_rx *rx, int bytes) {
  return mirvo_rx_set_option(rx, MIRVO_RX_OPT_RECEIVE_BUFFER, bytes);
}

MIRVO_RX_EXPORT int mirvo_rx_query_address(mirvo_rx *rx, char *text, size_t size) {
  if (text == nullptr || size < MIRVO_RX_ADDRESS_SIZE)
    return bad_argument(rx, "the address buffer must hold MIRVO_RX_ADDRESS_SIZE bytes");
  return run(rx, [text](mirvo::rx::Receiver &r) { return r.query_address(text); });
}

MIRVO_RX_EXPORT int mirvo_rx_connect(mirvo_rx *rx) {
  return run(rx, [](mirvo::rx::Receiver &r) { return r.connect(); });
}

MIRVO_RX_EXPORT int mirvo_rx_noop(mirvo_rx *rx) {
  return run(rx, [](mirvo::rx::Receiver &r) { return r.noop(); });
}

MIRVO_RX_EXPORT int mirvo_rx_start(mirvo_rx *rx) {
  return run(rx, [](mirvo::rx::Receiver &r) { return r.start(); });
}

MIRVO_RX_EXPORT int mirvo_rx_receive(mirvo_rx *rx, void *buffer, size_t size,
                                     const void **payload) {
  if (buffer == nullptr || size < MIRVO_RX_MESSAGE_SIZE)
    return bad_argument(rx, "the message buffer must hold MIRVO_RX_MESSAGE_SIZE bytes");
  auto *bytes = static_cast<unsigned char *>(buffer);
  const int result =
      run(rx, [bytes, size](mirvo::rx::Receiver &r) { return r.receive(bytes, size); });
  if (payload != nullptr)
    *payload = result == MIRVO_RX_BLOCK ? bytes + MIRVO_RX_HEADER_SIZE : nullptr;
  return result;
}

MIRVO_RX_EXPORT int mirvo_rx_bye(mirvo_rx *rx, uint64_t *discarded) {
  std::uint64_t count = 0;
  const int result = run(rx, [&count](mirvo::rx::Receiver &r) { return r.bye(count); });
  if (discarded != nullptr) *discarded = count;
  return result;
}

MIRVO_RX_EXPORT int mirvo_rx_request_bye(mirvo_rx *rx) {
  return run(rx, [](mirvo::rx::Receiver &r) { return r.request_bye(); });
}

MIRVO_RX_EXPORT int mirvo_rx_exit(mirvo_rx *rx) {
  return run(rx, [](mirvo::rx::Receiver &r) { return r.exit(); });
}

MIRVO_RX_EXPORT int mirvo_rx_stop(mirvo_rx *rx) {
  if (rx == nullptr) return MIRVO_RX_ERR_ARGS;
  rx->receiver.stop();
  return MIRVO_RX_OK;
}

MIRVO_RX_EXPORT int mirvo_rx_fd(const mirvo_rx *rx) {
  return rx == nullptr ? -1 : rx->receiver.fd();
}

MIRVO_RX_EXPORT int mirvo_rx_last_error(const mirvo_rx *rx, char *text, size_t size) {
  if (rx == nullptr) {
    if (text != nullptr && size > 0) text[0] = '\0';
    return MIRVO_RX_ERR_ARGS;
  }
  try {
    return rx->receiver.last_error().copy(text, size);
  } catch (...) {
    if (text != nullptr && size > 0) text[0] = '\0';
    return MIRVO_RX_ERR_SYSTEM;
  }
}

}  // extern "C"
