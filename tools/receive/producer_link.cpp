#include "producer_link.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <thread>

#include "failure.h"
#include "report.h"
#include "stopper.h"
#include "wire_protocol.h"

namespace mirvo::receive {
namespace {

using namespace std::chrono_literals;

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

int timeout_millis(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms < static_cast<double>(INT_MAX) + 1)) return 0;
  return std::max(1, static_cast<int>(ms));
}

ProducerLink::ProducerLink(const std::string &host, double timeout, Stopper &stopper)
    : host_(host), data_port_name_(host + ":" + std::to_string(wire::kDataPort)),
      timeout_ms_(timeout_millis(timeout)), stopper_(stopper) {
  const int code = mirvo_rx_open(&rx_, host.c_str(), timeout_ms_);
  if (code == MIRVO_RX_ERR_RESOLVE || code == MIRVO_RX_ERR_ARGS)
    throw Failure("cannot resolve host '" + host + "': " + mirvo_rx_strerror(code));
  if (code != MIRVO_RX_OK)
    throw Failure("cannot receive from " + host + ": " + mirvo_rx_strerror(code));
  stopper_.add(*this);
}

ProducerLink::~ProducerLink() {
  stopper_.remove(*this);
  mirvo_rx_close(rx_);
}

void ProducerLink::stop(StopReason reason) {
  StopReason none = StopReason::none;
  if (stop_reason_.compare_exchange_strong(none, reason)) mirvo_rx_stop(rx_);
}

std::string ProducerLink::detail() const {
  char text[512];
  mirvo_rx_last_error(rx_, text, sizeof text);
  return text;
}

void ProducerLink::fail(int code) const {
  if (code == MIRVO_RX_ERR_STOPPED) throw Failure("interrupted");
  if (code == MIRVO_RX_ERR_REFUSED) throw Refused(detail() + " (is a producer running?)");
  throw Failure(detail());
}

int ProducerLink::retrying(double wait, const std::function<int()> &attempt) const {
  const auto retry_until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(wait));
  for (;;) {
    const int code = attempt();
    if (code != MIRVO_RX_ERR_REFUSED || std::chrono::steady_clock::now() >= retry_until)
      return code;
    if (stop_reason() != StopReason::none) throw Failure("interrupted");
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
}

ProducerLink::Next ProducerLink::receive(unsigned char *buffer) {
  const int code = mirvo_rx_receive(rx_, buffer, MIRVO_RX_MESSAGE_SIZE, nullptr);
  switch (code) {
    case MIRVO_RX_BLOCK: return Next::block;
    case MIRVO_RX_END: return Next::end;
    // A stop at a message boundary leaves the data connection open for the bye.
    case MIRVO_RX_CLOSED: return mirvo_rx_fd(rx_) >= 0 ? Next::stopped : Next::closed;
    case MIRVO_RX_ERR_STOPPED: return Next::stopped;
    default: fail(code);
  }
}

ProducerLink::Ending ProducerLink::bye(std::uint64_t &discarded, std::string &why) {
  const int code = mirvo_rx_bye(rx_, &discarded);
  if (code == MIRVO_RX_OK) return Ending::closed;
  if (code == MIRVO_RX_ERR_TIMEOUT) {
    why = detail();
    return Ending::kept_open;
  }
  fail(code);
}

bool ProducerLink::request_bye(std::string &why, bool on_schedule) {
  if (on_schedule) mirvo_rx_set_timeout(rx_, timeout_ms_);
  if (mirvo_rx_request_bye(rx_) == MIRVO_RX_OK) return true;
  why = detail();
  return false;
}

ProducerLink::After ProducerLink::after_bye(unsigned char *buffer, std::string &why) {
  const int code = mirvo_rx_receive(rx_, buffer, MIRVO_RX_MESSAGE_SIZE, nullptr);
  switch (code) {
    case MIRVO_RX_BLOCK: return After::block;
    case MIRVO_RX_END: return After::end;
    case MIRVO_RX_CLOSED: return mirvo_rx_fd(rx_) >= 0 ? After::stopped : After::closed;
    case MIRVO_RX_ERR_STOPPED: return After::stopped;
    case MIRVO_RX_ERR_STATE:
    case MIRVO_RX_ERR_ARGS: fail(code);
    case MIRVO_RX_ERR_TIMEOUT: why = detail(); return After::kept_open;
    default: why = detail(); return After::late;
  }
}

std::uint64_t ProducerLink::unread_bytes() const {
  const int fd = mirvo_rx_fd(rx_);
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

std::uint64_t ProducerLink::discard_rest() {
  mirvo_rx_set_timeout(rx_, 1);  // no more waiting: count what is here
  std::uint64_t discarded = 0;
  mirvo_rx_bye(rx_, &discarded);
  return discarded;
}

bool ProducerLink::exit() {
  // The producer stops its bye listener just after it closes the data
  // connection; a connection made in that instant could still reach it.
  std::this_thread::sleep_for(100ms);
  int code = MIRVO_RX_ERR_STOPPED;
  if (stop_reason() == StopReason::none) {
    code = mirvo_rx_exit(rx_);
  } else {
    mirvo_rx *fresh = nullptr;
    code = mirvo_rx_open(&fresh, host_.c_str(), timeout_ms_);
    if (code == MIRVO_RX_OK) code = mirvo_rx_exit(fresh);
    if (code < 0 && code != MIRVO_RX_ERR_REFUSED && fresh != nullptr) {
      char text[512];
      mirvo_rx_last_error(fresh, text, sizeof text);
      mirvo_rx_close(fresh);
      throw Failure(text);
    }
    mirvo_rx_close(fresh);
  }
  if (code == MIRVO_RX_ERR_REFUSED) return false;
  if (code != MIRVO_RX_OK) fail(code);
  return true;
}

}  // namespace mirvo::receive
