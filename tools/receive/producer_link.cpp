#include "producer_link.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "failure.h"
#include "mirvotransfer.h"
#include "report.h"
#include "stop_signal.h"

namespace mirvo::receive {
namespace {

using namespace std::chrono_literals;

// How long one receive waits before the stream loop looks at its limits.
constexpr int kSliceMs = 200;

int millis(double seconds) { return static_cast<int>(seconds * 1000.0 + 0.5); }

std::string printable(const char *text) {
  std::string shown;
  for (const auto *byte = reinterpret_cast<const unsigned char *>(text); *byte != 0; ++byte) {
    if (*byte >= 0x20 && *byte < 0x7F && *byte != '\\') {
      shown += static_cast<char>(*byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", *byte);
      shown += escape;
    }
  }
  return shown;
}

}  // namespace

ProducerLink::ProducerLink(const std::string &host, double timeout)
    : data_port_name_(host + ":" + std::to_string(MIRVO_DATA_PORT)), timeout_(timeout) {
  const int code = mirvo_rx_open(&rx_, host.c_str(), millis(timeout));
  if (code == MIRVO_RX_ERR_RESOLVE || code == MIRVO_RX_ERR_ARGS)
    throw Failure("cannot resolve host '" + host + "': " + mirvo_rx_strerror(code));
  if (code != MIRVO_RX_OK)
    throw Failure("cannot receive from " + host + ": " + mirvo_rx_strerror(code));
}

ProducerLink::~ProducerLink() { mirvo_rx_close(rx_); }

std::string ProducerLink::detail() const {
  char text[512];
  mirvo_rx_last_error(rx_, text, sizeof text);
  return text;
}

void ProducerLink::fail(int code) const {
  if (code == MIRVO_RX_ERR_REFUSED) throw Refused(detail() + " (is a producer running?)");
  throw Failure(detail());
}

int ProducerLink::retrying(double wait, const std::function<int()> &attempt) const {
  const auto retry_until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long long>(millis(wait)));
  for (;;) {
    const int code = attempt();
    if (code != MIRVO_RX_ERR_REFUSED || std::chrono::steady_clock::now() >= retry_until)
      return code;
    if (tools::stop_requested()) throw Failure("interrupted");
    std::this_thread::sleep_for(100ms);
  }
}

std::string ProducerLink::query_address(double wait) {
  char text[MIRVO_RX_ADDRESS_SIZE];
  const int code = retrying(wait, [&] { return mirvo_rx_query_address(rx_, text, sizeof text); });
  if (code != MIRVO_RX_OK) fail(code);
  return printable(text);
}

void ProducerLink::connect(double wait) {
  const int code = retrying(wait, [&] { return mirvo_rx_connect(rx_); });
  if (code != MIRVO_RX_OK) fail(code);
}

void ProducerLink::start() {
  const int code = mirvo_rx_start(rx_);
  if (code != MIRVO_RX_OK) fail(code);
  mirvo_rx_set_timeout(rx_, kSliceMs);
}

ProducerLink::Next ProducerLink::receive(unsigned char *buffer) {
  const int code = mirvo_rx_receive(rx_, buffer, MIRVO_RX_MESSAGE_SIZE, nullptr);
  switch (code) {
    case MIRVO_RX_BLOCK: return Next::block;
    case MIRVO_RX_END: return Next::end;
    case MIRVO_RX_CLOSED: return Next::closed;
    case MIRVO_RX_ERR_TIMEOUT: return Next::silent;
    default: fail(code);
  }
}

ProducerLink::Ending ProducerLink::bye(std::uint64_t &discarded) {
  mirvo_rx_set_timeout(rx_, millis(timeout_));
  const int code = mirvo_rx_bye(rx_, &discarded);
  if (code == MIRVO_RX_OK) return Ending::closed;
  if (code == MIRVO_RX_ERR_TIMEOUT) return Ending::kept_open;
  fail(code);
}

bool ProducerLink::exit() {
  // The producer stops its bye listener just after it closes the data
  // connection; a connection made in that instant could still reach it.
  std::this_thread::sleep_for(100ms);
  mirvo_rx_set_timeout(rx_, millis(timeout_));
  const int code = mirvo_rx_exit(rx_);
  if (code == MIRVO_RX_ERR_REFUSED) return false;
  if (code != MIRVO_RX_OK) fail(code);
  return true;
}

}  // namespace mirvo::receive
