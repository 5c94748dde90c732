#include "producer_link.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "report.h"
#include "stopper.h"
#include "wire_protocol.h"

namespace mirvo::receive {

using namespace std::chrono_literals;

ProducerLink::ProducerLink(const std::string &host, double timeout, Stopper &stopper)
    : host_(host), data_port_name_(host + ":" + std::to_string(wire::kDataPort)), timeout_(timeout),
      rx_(host, timeout), stopper_(stopper) {}

Result<std::unique_ptr<ProducerLink>> ProducerLink::open(const std::string &host, double timeout,
                                                         Stopper &stopper) {
  std::unique_ptr<ProducerLink> link(new ProducerLink(host, timeout, stopper));
  if (!link->rx_) return Status::failure(0, link->rx_.open_failure());
  // Only a link with a handle: the stopper may stop it from then on.
  stopper.add(*link);
  return link;
}

ProducerLink::~ProducerLink() { stopper_.remove(*this); }

void ProducerLink::stop(StopReason reason) {
  StopReason none = StopReason::none;
  if (stop_reason_.compare_exchange_strong(none, reason)) rx_.stop();
}

Status ProducerLink::failure(int code) const {
  if (code == MIRVO_RX_ERR_STOPPED) return Status::failure(0, "interrupted");
  if (code == MIRVO_RX_ERR_REFUSED)
    return Status::failure(ECONNREFUSED, rx_.failure(code) + " (is a producer running?)");
  return Status::failure(0, rx_.failure(code));
}

int ProducerLink::retrying(double wait, const std::function<int()> &attempt) const {
  const auto retry_until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(wait));
  for (;;) {
    const int code = attempt();
    if (code != MIRVO_RX_ERR_REFUSED || std::chrono::steady_clock::now() >= retry_until)
      return code;
    if (stop_reason() != StopReason::none) return MIRVO_RX_ERR_STOPPED;
    std::this_thread::sleep_for(100ms);
  }
}

Result<std::string> ProducerLink::query_address(double wait) {
  char text[MIRVO_RX_ADDRESS_SIZE];
  const int code =
      retrying(wait, [&] { return mirvo_rx_query_address(rx_.get(), text, sizeof text); });
  if (code != MIRVO_RX_OK) return failure(code);
  return tools::printable(text);
}

Status ProducerLink::connect(double wait) {
  const int code = retrying(wait, [&] { return mirvo_rx_connect(rx_.get()); });
  return code == MIRVO_RX_OK ? Status::success() : failure(code);
}

Status ProducerLink::start() {
  const int code = mirvo_rx_start(rx_.get());
  return code == MIRVO_RX_OK ? Status::success() : failure(code);
}

Result<ProducerLink::Next> ProducerLink::receive(unsigned char *buffer) {
  const int code = mirvo_rx_receive(rx_.get(), buffer, MIRVO_RX_MESSAGE_SIZE, nullptr);
  switch (code) {
    case MIRVO_RX_BLOCK: return Next::block;
    case MIRVO_RX_END: return Next::end;
    // A stop at a message boundary leaves the data connection open for the bye.
    case MIRVO_RX_CLOSED: return rx_.fd() >= 0 ? Next::stopped : Next::closed;
    case MIRVO_RX_ERR_STOPPED: return Next::stopped;
    default: return failure(code);
  }
}

Result<ProducerLink::Ending> ProducerLink::bye(std::uint64_t &discarded, std::string &why) {
  const int code = mirvo_rx_bye(rx_.get(), &discarded);
  if (code == MIRVO_RX_OK) return Ending::closed;
  if (code == MIRVO_RX_ERR_TIMEOUT) {
    why = rx_.failure(code);
    return Ending::kept_open;
  }
  return failure(code);
}

Status ProducerLink::request_bye(bool on_schedule) {
  if (on_schedule) rx_.set_timeout(timeout_);
  const int code = mirvo_rx_request_bye(rx_.get());
  return code == MIRVO_RX_OK ? Status::success() : Status::failure(0, rx_.failure(code));
}

Result<ProducerLink::After> ProducerLink::after_bye(unsigned char *buffer, std::string &why) {
  const int code = mirvo_rx_receive(rx_.get(), buffer, MIRVO_RX_MESSAGE_SIZE, nullptr);
  switch (code) {
    case MIRVO_RX_BLOCK: return After::block;
    case MIRVO_RX_END: return After::end;
    case MIRVO_RX_CLOSED: return rx_.fd() >= 0 ? After::stopped : After::closed;
    case MIRVO_RX_ERR_STOPPED: return After::stopped;
    case MIRVO_RX_ERR_STATE:
    case MIRVO_RX_ERR_ARGS: return failure(code);
    case MIRVO_RX_ERR_TIMEOUT: why = rx_.failure(code); return After::kept_open;
    default: why = rx_.failure(code); return After::late;
  }
}

std::uint64_t ProducerLink::unread_bytes() const {
  const int fd = rx_.fd();
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

std::uint64_t ProducerLink::discard_rest() {
  rx_.set_timeout(0.001);  // no more waiting: count what is here
  std::uint64_t discarded = 0;
  mirvo_rx_bye(rx_.get(), &discarded);
  return discarded;
}

Result<bool> ProducerLink::exit() {
  // The producer stops its bye listener just after it closes the data
  // connection; a connection made in that instant could still reach it.
  std::this_thread::sleep_for(100ms);
  int code = MIRVO_RX_ERR_STOPPED;
  if (stop_reason() == StopReason::none) {
    code = mirvo_rx_exit(rx_.get());
  } else {
    const tools::ReceiverHandle fresh(host_, timeout_);
    if (!fresh) return Status::failure(0, fresh.open_failure());
    code = mirvo_rx_exit(fresh.get());
    if (code < 0 && code != MIRVO_RX_ERR_REFUSED) return Status::failure(0, fresh.failure(code));
  }
  if (code == MIRVO_RX_ERR_REFUSED) return false;
  if (code != MIRVO_RX_OK) return failure(code);
  return true;
}

}  // namespace mirvo::receive
