#include "session.h"

#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "block_stamp.h"
#include "end_decision.h"
#include "time_text.h"
#include "wire_protocol.h"

namespace mirvo::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one receive waits before the loop looks at the stop request and
// the producer's time-out.
constexpr double kSliceSeconds = 0.2;
// A bye at the end of a session and the drain behind it, together, wait at
// most this long (or the producer's time-out, if shorter), as the receiver
// library's own limit after a stop: a stop ends every session within about a
// second, whatever a producer does.
constexpr double kByeSeconds = 1.0;
constexpr int kAnomaliesShown = 5;
constexpr auto kAfterHold = std::chrono::seconds(5);

// The producer ended the data connection (its own write time-out, or it
// went away) while nothing was read from it.
bool producer_hung_up(const tools::ReceiverHandle &handle) {
  const int fd = mirvo_rx_fd(handle.get());
  if (fd < 0) return true;
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string blocks_text(std::uint64_t blocks) {
  return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

void add_error(SessionOutcome &outcome, const std::string &text) {
  if (!outcome.error.empty()) outcome.error += "; ";
  outcome.error += text;
}

// Ends the session with a bye unless the producer closes it by itself,
// within `seconds`; what it still sends is discarded. After a requested bye
// this only counts what had come by the drain's deadline.
void bye_within(tools::ReceiverHandle &handle, double seconds, SessionOutcome &outcome) {
  handle.set_timeout(std::max(seconds, 0.001));  // 0 would be no limit
  std::uint64_t discarded = 0;
  const int code = mirvo_rx_bye(handle.get(), &discarded);
  // What the producer sent after the bye never reaches the run: say so.
  outcome.unstored += discarded;
  if (discarded != 0) add_error(outcome, blocks_text(discarded) + " sent after the bye not stored");
  if (code != MIRVO_RX_OK && code != MIRVO_RX_ERR_TIMEOUT && outcome.error.empty())
    outcome.error = "bye: " + handle.failure(code);
}

// `timeout`: the producer's session time-out, which bounds the bye too.
void say_bye(tools::ReceiverHandle &handle, double timeout, SessionOutcome &outcome) {
  bye_within(handle, std::min(timeout, kByeSeconds), outcome);
}

// Sends the bye and keeps the data connection open, so that what the
// producer sends until it closes is still received and stored. False when
// the bye failed: the session has then been ended with a second bye
// connection, within what is left of the same limit.
bool request_bye(tools::ReceiverHandle &handle, double timeout, SessionOutcome &outcome) {
  const double limit = std::min(timeout, kByeSeconds);
  const auto began = Clock::now();
  handle.set_timeout(limit);
  const int code = mirvo_rx_request_bye(handle.get());
  if (code == MIRVO_RX_OK) return true;
  add_error(outcome, "bye: " + handle.failure(code));
  bye_within(handle, limit - std::chrono::duration<double>(Clock::now() - began).count(), outcome);
  return false;
}

// How a hold ended, and the storage's last refusal (ok when it took the
// block at once).
enum class Hold { done, resumed, stopped, producer_gone, lost };
struct Held {
  Hold end;
  store::Status refusal;
};

// Retries `attempt` every second while it fails, without reading from the
// producer, so that the pressure reaches it; a failure that no retry can
// mend (the run's file removed or cut) ends the run at once.
Held hold_until_stored(const std::function<store::Status()> &attempt,
                       const tools::ReceiverHandle &handle, SessionHost &host) {
  store::Status status = attempt();
  if (status) return {Hold::done, status};
  if (status.lasting) return {Hold::lost, status};
  host.held(status.text);
  const auto since = Clock::now();
  for (;;) {
    if (!host.pause(1s)) return {Hold::stopped, status};
    store::Status retried = attempt();
    if (retried) {
      host.resumed(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since));
      return {Hold::resumed, status};
    }
    status = std::move(retried);
    if (status.lasting) return {Hold::lost, status};
    if (producer_hung_up(handle)) return {Hold::producer_gone, status};
  }
}

// One session: each turn receives, stores a block or asks decide_end what
// the turn means, and does what it says.
class Session {
 public:
  Session(tools::ReceiverHandle &handle, const ProducerConfig &producer, SessionHost &host,
          const tools::StampCarry &carry)
      : handle_(handle), producer_(producer), host_(host), buffer_(MIRVO_RX_MESSAGE_SIZE) {
    if (producer.verify == Verify::stamps) verifier_.emplace(carry);
  }

  SessionOutcome run() {
    handle_.set_timeout(kSliceSeconds);
    for (;;) {
      if (host_.stopping() && !act(Seen{Turn::stop_asked})) break;
      const std::optional<Seen> seen = receive();
      if (seen && !act(*seen)) break;
    }
    finish_counts();
    return std::move(outcome_);
  }

 private:
  struct Seen {
    explicit Seen(Turn what, int receiver_code = MIRVO_RX_OK, std::string storage_error = {})
        : turn(what), code(receiver_code), error(std::move(storage_error)) {}
    Turn turn;
    int code;           // the receiver's, for its failure text
    std::string error;  // the storage's
  };

  // Nothing when a block was stored.
  std::optional<Seen> receive() {
    const void *payload = nullptr;
    const int code = mirvo_rx_receive(handle_.get(), buffer_.data(), buffer_.size(), &payload);
    switch (code) {
      case MIRVO_RX_BLOCK: return store_block(static_cast<const unsigned char *>(payload));
      case MIRVO_RX_END: return Seen{Turn::end_of_data, code};
      case MIRVO_RX_CLOSED: return Seen{Turn::closed, code};
      case MIRVO_RX_ERR_TIMEOUT: return Seen{Turn::silent, code};
      default: return Seen{Turn::failed, code};
    }
  }

  std::optional<Seen> store_block(const unsigned char *bytes) {
    const std::int64_t arrival = utc_now_ns();
    const std::int64_t received_ns = tools::stamp_clock_ns();
    const std::span<const std::byte> block(reinterpret_cast<const std::byte *>(bytes),
                                           store::kPayloadSize);
    // Read before storing, so that the run keeps the stamp's number with the
    // block; a number whose checksum fails is not the producer's.
    std::optional<tools::StampCheck> stamp;
    std::optional<std::uint64_t> sequence;
    if (verifier_) {
      stamp = tools::check_block(bytes);
      sequence = stamp->intact ? stamp->sequence : store::kBrokenStamp;
    }
    const Held held =
        hold_until_stored([&] { return append(block, arrival, sequence); }, handle_, host_);
    const std::string &error = held.refusal.text;
    switch (held.end) {
      case Hold::stopped:
        ++outcome_.unstored;
        return Seen{Turn::stopped_held, MIRVO_RX_BLOCK,
                    "stopped while the storage refused block " + std::to_string(index_) + ": " +
                        error};
      case Hold::producer_gone:
        ++outcome_.unstored;
        return Seen{Turn::gone_held, MIRVO_RX_BLOCK, error};
      case Hold::lost:
        outcome_.files_lost = true;
        return Seen{Turn::files_lost, MIRVO_RX_BLOCK, error};
      case Hold::resumed:
        held_until_ = Clock::now();
        held_error_ = error;
        break;
      case Hold::done: break;
    }
    // Checked once stored, so that the counts speak of what the run holds.
    if (verifier_) {
      const std::string problem = verifier_->check(*stamp, index_, received_ns);
      if (!problem.empty()) {
        if (anomalies_++ < kAnomaliesShown) host_.note(Level::warning, problem);
        host_.verified(verifier_->counts());
      }
    }
    host_.stored(++index_);
    last_block_ = Clock::now();
    return std::nullopt;
  }

  // The session's run begins with its first block: an idle producer's
  // sessions leave no empty runs.
  store::Status append(std::span<const std::byte> block, std::int64_t arrival,
                       std::optional<std::uint64_t> sequence) {
    if (!outcome_.writer) {
      auto begun = host_.begin_run(verifier_.has_value());
      if (!begun) return begun.status();
      outcome_.writer = std::move(begun.value());
    }
    return outcome_.writer->append(block, arrival, sequence);
  }

  SessionState state() const {
    const auto now = Clock::now();
    return {.bye_sent = bye_sent_,
            .connection_open = mirvo_rx_fd(handle_.get()) >= 0,
            .stopping = host_.stopping(),
            .held_lately = held_until_ && now - *held_until_ <= kAfterHold,
            .silent_for = now - last_block_,
            .timeout = host_.timeout()};
  }

  // False when the session ends.
  bool act(const Seen &seen) {
    const SessionState now = state();
    const EndDecision decision = decide_end(seen.turn, now);
    if (decision.reason) outcome_.reason = *decision.reason;
    const auto turn_error = [&] {
      return seen.code == MIRVO_RX_BLOCK ? seen.error : handle_.failure(seen.code);
    };
    switch (decision.note) {
      case Note::none: break;
      case Note::turn: outcome_.error = turn_error(); break;
      case Note::turn_if_first:
        if (outcome_.error.empty()) outcome_.error = turn_error();
        break;
      case Note::held_back:
        outcome_.error = held_error_ + "; the producer ended the session while held back";
        break;
      case Note::silent: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", now.timeout);
        outcome_.error = "no data message from " + producer_.host + ":" +
                         std::to_string(wire::kDataPort) + " for " + seconds + " s";
        break;
      }
    }
    switch (decision.step) {
      case Step::go_on: return true;
      // After the bye the session goes on until the producer closes it, so
      // that every block it sent reaches the run.
      case Step::request_bye:
        bye_sent_ = true;
        return request_bye(handle_, host_.timeout(), outcome_);
      case Step::end_with_bye: say_bye(handle_, host_.timeout(), outcome_); return false;
      case Step::end: return false;
    }
    return false;
  }

  void finish_counts() {
    if (!verifier_) return;
    verifier_->passed_over(outcome_.unstored);
    outcome_.counts = verifier_->counts();
    outcome_.carry = verifier_->carry();
    if (anomalies_ > kAnomaliesShown)
      host_.note(Level::warning, std::to_string(anomalies_ - kAnomaliesShown) +
                                     " more verification problems not shown");
  }

  tools::ReceiverHandle &handle_;
  const ProducerConfig &producer_;
  SessionHost &host_;
  std::vector<unsigned char> buffer_;
  std::optional<tools::StampChecker> verifier_;
  SessionOutcome outcome_;
  int anomalies_ = 0;
  std::uint64_t index_ = 0;  // the next block's
  Clock::time_point last_block_ = Clock::now();
  bool bye_sent_ = false;
  std::optional<Clock::time_point> held_until_;  // when the storage last took a block again
  std::string held_error_;                       // what it refused with before
};

}  // namespace

SessionOutcome stream_session(tools::ReceiverHandle &handle, const ProducerConfig &producer,
                              SessionHost &host, const tools::StampCarry &carry) {
  return Session(handle, producer, host, carry).run();
}

}  // namespace mirvo::service
