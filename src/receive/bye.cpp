// Ending a session from this side: the bye connection, then what the
// producer still sends until it closes the data connection.
#include <sys/eventfd.h>

#include <algorithm>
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
// A bye after a stop request is bounded even on a handle without a time-out:
// whoever stopped it is ending the program.
constexpr int kStoppedByeMs = 5000;

}  // namespace

Wait Receiver::bye_wait() const {
  const int limit = timeout();
  Wait wait = Wait::within(limit == 0 && stopped_ ? kStoppedByeMs : limit);
  // Without a time-out a stop must still bound the bye: it ends these waits,
  // and the bye starts over with the bound above.
  if (limit == 0 && !stopped_) wait.stop_fd = stop_;
  return wait;
}

Wait Receiver::drain_wait() const {
  Wait wait = bye_wait();
  wait.until = std::min(wait.until, bye_until_);
  return wait;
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

std::optional<Outcome> Receiver::bye_steps(const Wait &wait, std::uint64_t &discarded) {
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
  Outcome said = bye_sent_ ? success() : bye_exchange(wait);
  if (said.code == MIRVO_RX_ERR_STOPPED) return std::nullopt;
  drained = drain(wait, discarded);
  if (drained == Drained::stopped) return std::nullopt;
  if (drained == Drained::closed) return success();
  if (said.failed()) return said;
  return failure(MIRVO_RX_ERR_TIMEOUT, "the producer kept the session open for " +
                                           seconds_text(wait.limit_ms) + " after the bye");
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
  // One deadline for the bye and the drain behind it. A stop does not cut
  // them short, since the bye is how a stopped session ends cleanly; it only
  // bounds a bye that had no time-out.
  std::optional<Outcome> outcome = bye_steps(bye_wait(), discarded);
  if (!outcome) outcome = bye_steps(bye_wait(), discarded);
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
  Wait wait = bye_wait();
  Outcome said = bye_exchange(wait);
  // A stop without a time-out ends the first try; the second is bounded.
  if (said.code == MIRVO_RX_ERR_STOPPED) {
    wait = bye_wait();
    said = bye_exchange(wait);
  }
  // A producer that closed meanwhile has no bye listener left; its
  // session ends all the same, and the receives find the close.
  if (said.failed() && !data_.hung_up()) return said;
  bye_sent_ = true;
  bye_limit_ms_ = wait.limit_ms;
  bye_until_ = wait.until;
  return success();
}

}  // namespace mirvo::rx
