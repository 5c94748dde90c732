#include "receiver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire.h"
#include "wire_protocol.h"

namespace mirvo::rx {
namespace {

// The producer stops its bye listener just after it closes the data
// connection; a connection made in that instant could still reach it.
constexpr std::chrono::milliseconds kAfterSession{100};

}  // namespace

Receiver::Receiver(const char *host, int timeout_ms, Outcome &outcome)
    : host_(host), timeout_ms_(timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the producer listens on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int error = ::getaddrinfo(host, nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    outcome = failure(MIRVO_RX_ERR_RESOLVE,
                      "cannot resolve host '" + host_ +
                          "': " + (error != 0 ? ::gai_strerror(error) : "no address"));
    return;
  }
  // Only the first address found is kept; the cast holds because the hints ask for AF_INET alone.
  address_ = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // stop_ is created only after wake_ succeeded, so the one test below covers both, with errno
  // still from the call that failed.
  if (wake_ >= 0) stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    outcome = failure(MIRVO_RX_ERR_SYSTEM,
                      std::string("cannot create an eventfd: ") + std::strerror(errno));
    return;
  }
  outcome = success();
}

Receiver::~Receiver() {
  if (wake_ >= 0) ::close(wake_);
  if (stop_ >= 0) ::close(stop_);
}

void Receiver::stop() {
  if (!stopped_) stopped_at_ = Clock::now().time_since_epoch().count();
  stop_bounds_bye_ = true;
  stopped_ = true;
  ::eventfd_write(stop_, 1);
}

Outcome Receiver::stopped(const char *what) const {
  return failure(MIRVO_RX_ERR_STOPPED, std::string(what) + ": the receiver was stopped");
}

sockaddr_in Receiver::address_of(int port) const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = address_;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::string Receiver::name_of(int port) const { return host_ + ":" + std::to_string(port); }

Outcome Receiver::open_data_port(Connection &out, const in_addr *from, int receive_buffer,
                                 const Wait &wait) const {
  return Connection::open(out, address_of(wire::kDataPort), from, receive_buffer, wait,
                          name_of(wire::kDataPort));
}

Outcome Receiver::exchange(Connection &connection, int code, const char *what, const Wait &wait) {
  const Command command = make_command(code);
  Outcome sent = connection.send_all(command.data(), command.size(), wait, what);
  if (sent.failed()) return sent;
  Command reply{};
  Outcome read = read_exactly(
      connection, reply.data(), reply.size(), wait, std::string("the reply to ") + what,
      connection.name() + " closed the connection instead of answering " + what);
  if (read.failed()) return read;
  const std::uint32_t status = status_of(reply.data());
  if (status != wire::kReplyOk)
    return failure(status == wire::kReplyFail || status == wire::kReplyNoread
                       ? MIRVO_RX_ERR_REJECTED
                       : MIRVO_RX_ERR_PROTOCOL,
                   std::string(what) + " answered with " + status_text(status) + ": " +
                       hex(reply.data(), reply.size()));
  if (!std::equal(reply.begin() + 4, reply.end(), command.begin() + 4))
    return failure(MIRVO_RX_ERR_PROTOCOL,
                   std::string("malformed reply to ") + what +
                       " (bytes 4-11 not echoed): " + hex(reply.data(), reply.size()));
  return success();
}

void Receiver::end_session() {
  data_.close();
  data_fd_ = -1;
  phase_ = Phase::idle;
  over_ = true;
  ended_at_ = Clock::now();
  carried_ = 0;
  last_was_end_ = false;
  bye_sent_ = false;
  drain_over_ = false;
}

// The outcome is complete before the session goes, so its text can still draw on the session's
// counters.
Outcome Receiver::end_stream(Outcome outcome) {
  end_session();
  return outcome;
}

void Receiver::clear_wake() {
  std::uint64_t count = 0;
  // One read sets the eventfd's counter back to 0. The descriptor is non-blocking, so with nothing
  // to clear the read fails with EAGAIN and the loop ends.
  while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

Outcome Receiver::connect() {
  const std::lock_guard<std::mutex> call(calls_);
  const std::lock_guard<std::mutex> stream(stream_);
  if (stopped_) return stopped("cannot connect");
  if (data_.is_open())
    return failure(MIRVO_RX_ERR_STATE, "a data connection to " + data_.name() + " is open already");
  const Wait wait = call_wait();
  Connection connection;
  Outcome outcome = open_data_port(connection, nullptr, receive_buffer_, wait);
  if (outcome.failed()) return outcome;
  outcome = exchange(connection, wire::kCmdInit, "CMD_INIT", wait);
  if (outcome.failed()) return outcome;
  data_ = std::move(connection);
  data_fd_ = data_.fd();
  phase_ = Phase::commanded;
  over_ = false;
  bye_asked_ = false;
  bye_sent_ = false;
  drain_over_ = false;
  clear_wake();
  carried_ = 0;
  messages_ = 0;
  blocks_ = 0;
  last_was_end_ = false;
  return success();
}

Outcome Receiver::noop() {
  const std::lock_guard<std::mutex> call(calls_);
  const std::lock_guard<std::mutex> stream(stream_);
  if (stopped_) return stopped("CMD_NOOP not sent");
  if (phase_ != Phase::commanded)
    return failure(MIRVO_RX_ERR_STATE, "CMD_NOOP needs a connection that is not streaming");
  Outcome outcome = exchange(data_, wire::kCmdNoop, "CMD_NOOP", call_wait());
  if (outcome.failed()) end_session();
  return outcome;
}

Outcome Receiver::start() {
  const std::lock_guard<std::mutex> call(calls_);
  const std::lock_guard<std::mutex> stream(stream_);
  if (stopped_) return stopped("CMD_READ not sent");
  if (phase_ != Phase::commanded)
    return failure(MIRVO_RX_ERR_STATE, phase_ == Phase::streaming
                                           ? "the session streams already"
                                           : "CMD_READ needs a connection: connect first");
  const Command read = make_command(wire::kCmdRead);
  Outcome outcome = data_.send_all(read.data(), read.size(), call_wait(), "CMD_READ");
  if (outcome.failed()) return end_stream(outcome);
  data_.ack_quickly();
  phase_ = Phase::streaming;
  messages_ = 0;
  blocks_ = 0;
  return success();
}

Outcome Receiver::exit() {
  const std::lock_guard<std::mutex> call(calls_);
  const std::lock_guard<std::mutex> stream(stream_);
  if (stopped_) return stopped("CMD_EXIT not sent");
  if (phase_ == Phase::streaming)
    return failure(MIRVO_RX_ERR_STATE, "a session streams: end it with a bye before CMD_EXIT");
  const Wait wait = call_wait();
  if (phase_ == Phase::commanded) {
    Outcome outcome = exchange(data_, wire::kCmdExit, "CMD_EXIT", wait);
    end_session();
    return outcome;
  }
  if (over_) {
    // The pause is a wait like any other: a stop ends it.
    pollfd entry{stop_, POLLIN, 0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ended_at_ + kAfterSession - Clock::now());
    if (left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) > 0)
      return stopped("CMD_EXIT not sent");
  }
  Connection connection;
  Outcome outcome = open_data_port(connection, nullptr, 0, wait);
  if (outcome.failed()) return outcome;
  return exchange(connection, wire::kCmdExit, "CMD_EXIT", wait);
}

}  // namespace mirvo::rx
