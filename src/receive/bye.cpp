// Ending a session from this side: the bye connection, then what the
// producer still sends until it closes the data connection.
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "receiver.h"
#include "wire.h"
#include "wire_protocol.h"

namespace mirvo::rx {
namespace {

using std::chrono::milliseconds;

// A producer that has sent its end-of-data message normally closes at once;
// only one that keeps the session open needs the bye.
constexpr milliseconds kCloseAfterEnd{1000};
// Long enough to read what is queued already and see a close behind it.
constexpr milliseconds kLook{20};
// After a stop the bye and its drain end within 1 s (the time-out, if
// shorter) of the stop, or of the bye when it goes out later: a producer
// that heeds the bye sends its next block and closes, and what its socket
// buffers hold (a few MiB) crosses even a 100 Mbit/s link well within that;
// whoever stopped the handle is ending the program and waits for it. A
// time-out set after the stop bounds the bye instead.
constexpr milliseconds kStopDrain{1000};

int millis_between(Clock::time_point from, Clock::time_point to) {
  if (to == Clock::time_point::max()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(to - from).count();
  return static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
}

}  // namespace

Wait Receiver::bye_wait() const {
  const bool stopped = stopped_;
  int limit = timeout();
  if (stopped && stop_bounds_bye_ && (limit == 0 || limit > kStopDrain.count()))
    limit = static_cast<int>(kStopDrain.count());
  Wait wait = Wait::within(limit);
  // Until a stop comes it ends these waits, and the bye goes on with the
  // bound above.
  if (!stopped) wait.stop_fd = stop_;
  return wait;
}

Wait Receiver::drain_wait() const {
  Wait wait;
  wait.until = bye_until_;
  wait.limit_ms = bye_limit_ms_;
  if (!stopped_) {
    wait.stop_fd = stop_;
    return wait;
  }
  if (!stop_bounds_bye_) return wait;
  const Clock::time_point stopped_at{Clock::duration(stopped_at_.load())};
  const Clock::time_point until = std::max(stopped_at, bye_at_) + kStopDrain;
  if (until < wait.until) {
    wait.until = until;
    wait.limit_ms = millis_between(bye_at_, until);
  }
  return wait;
}

void Receiver::bye_went_out(const Wait &wait, Clock::time_point started) {
  bye_sent_ = true;
  bye_at_ = started;
  bye_until_ = wait.until;
  bye_limit_ms_ = wait.limit_ms;
}

Outcome Receiver::kept_open() const {
  return failure(MIRVO_RX_ERR_TIMEOUT, "the producer kept the session open for " +
                                           seconds_text(drain_wait().limit_ms) + " after the bye");
}

Outcome Receiver::bye_exchange(const Wait &wait) {
  const in_addr from = data_.local_address();
  Connection bye;
  Outcome outcome = open_data_port(bye, &from, 0, wait);
  if (outcome.failed()) return outcome;
  return exchange(bye, wire::kCmdNoop, "the bye message", wait);
}

Receiver::Drained Receiver::drain(const Wait &wait, std::uint64_t &discarded) {
  unsigned char *const bytes = carry_.data();
  bool in_step = true;  // false after a malformed header: drop everything
  std::string why;
  for (;;) {
    std::size_t got = carried_;
    auto read =
        data_.read(bytes, in_step ? wire::kControlSize : 1, wire::kMessageSize, got, wait, why);
    std::size_t length = got;
    if (read == Connection::Read::done && in_step) {
      if (is_data_header(bytes)) {
        read = data_.read(bytes, wire::kMessageSize, wire::kMessageSize, got, wait, why);
        if (read == Connection::Read::done) ++discarded;
        length = wire::kMessageSize;
        last_was_end_ = false;
      } else if (status_of(bytes) == wire::kReplyNoread) {
        length = wire::kControlSize;
        last_was_end_ = true;
      } else {
        in_step = false;
      }
    }
    if (read == Connection::Read::closed || read == Connection::Read::failed) {
      carried_ = 0;
      return Drained::closed;
    }
    if (read != Connection::Read::done) {
      carried_ = got;
      return read == Connection::Read::stopped ? Drained::stopped : Drained::open;
    }
    carried_ = got - length;
    std::memmove(bytes, bytes + length, carried_);
    if (Clock::now() >= wait.until) return Drained::open;
  }
}

std::uint64_t Receiver::discard_queued() {
  int queued = 0;
  if (::ioctl(data_.fd(), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  // Only what had come by now: a producer that streams on is not followed.
  auto left = static_cast<std::size_t>(queued);
  unsigned char *const bytes = carry_.data();
  std::size_t have = carried_;
  std::uint64_t count = 0;
  for (;;) {
    const std::size_t want = have >= wire::kControlSize && is_data_header(bytes)
                                 ? wire::kMessageSize
                                 : wire::kControlSize;
    while (have < want && left > 0) {
      const ssize_t n = ::recv(data_.fd(), bytes + have, std::min(want - have, left), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        left = 0;
        break;
      }
      have += static_cast<std::size_t>(n);
      left -= static_cast<std::size_t>(n);
    }
    if (have < want && want == wire::kControlSize) break;  // no whole header: no block to count
    std::size_t length = wire::kControlSize;
    if (is_data_header(bytes)) {
      ++count;  // whole, or cut off
      if (have < wire::kMessageSize) break;
      length = wire::kMessageSize;
    } else if (status_of(bytes) != wire::kReplyNoread) {
      break;  // out of step: what follows cannot be told apart
    }
    have -= length;
    std::memmove(bytes, bytes + length, have);
  }
  carried_ = 0;
  return count;
}

std::optional<Outcome> Receiver::bye_steps(std::uint64_t &discarded) {
  const auto started = Clock::now();
  const Wait wait = bye_sent_ ? drain_wait() : bye_wait();
  const auto until = [&wait](Clock::duration most) {
    Wait shorter = wait;
    shorter.until = std::min(wait.until, Clock::now() + most);
    return shorter;
  };
  Drained drained = drain(until(kLook), discarded);
  if (drained == Drained::open && last_was_end_) drained = drain(until(kCloseAfterEnd), discarded);
  if (drained == Drained::closed) return success();
  if (drained == Drained::stopped) return std::nullopt;
  // After request_bye the producer knows already: only the drain is left.
  Outcome said = success();
  if (!bye_sent_) {
    said = bye_exchange(wait);
    if (said.code == MIRVO_RX_ERR_STOPPED) return std::nullopt;
    if (!said.failed()) bye_went_out(wait, started);
  }
  drained = drain(bye_sent_ ? drain_wait() : wait, discarded);
  if (drained == Drained::stopped) return std::nullopt;
  if (drained == Drained::closed) return success();
  discarded += discard_queued();
  if (said.failed()) return said;
  return kept_open();
}

Outcome Receiver::bye(std::uint64_t &discarded) {
  discarded = 0;
  const std::lock_guard<std::mutex> call(calls_);
  // A receive waiting in another thread returns at its next message boundary.
  bye_asked_ = true;
  ::eventfd_write(wake_, 1);
  const std::lock_guard<std::mutex> stream(stream_);
  clear_wake();
  if (phase_ != Phase::streaming) {
    // No bye handler listens outside a streaming session.
    if (phase_ == Phase::commanded) end_session();
    return success();
  }
  // A stop does not cut the bye off, since the bye is how a stopped session
  // ends cleanly; it shortens what is left of it (bye_wait, drain_wait).
  std::optional<Outcome> outcome = bye_steps(discarded);
  if (!outcome) outcome = bye_steps(discarded);
  end_session();
  return outcome ? *outcome : failure(MIRVO_RX_ERR_STOPPED, "the bye was stopped");
}

Outcome Receiver::request_bye() {
  const std::lock_guard<std::mutex> call(calls_);
  const std::lock_guard<std::mutex> stream(stream_);
  if (phase_ != Phase::streaming) {
    if (phase_ == Phase::commanded) end_session();
    return success();
  }
  if (bye_sent_) return success();
  auto started = Clock::now();
  Wait wait = bye_wait();
  Outcome said = bye_exchange(wait);
  // A stop ends the first try; the second is bounded.
  if (said.code == MIRVO_RX_ERR_STOPPED) {
    started = Clock::now();
    wait = bye_wait();
    said = bye_exchange(wait);
  }
  // A producer that closed meanwhile has no bye listener left; its
  // session ends all the same, and the receives find the close.
  if (said.failed() && !data_.hung_up()) return said;
  bye_went_out(wait, started);
  return success();
}

}  // namespace mirvo::rx
