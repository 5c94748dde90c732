#include "session.h"

#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// Retries `attempt` every second while it fails, without reading from the
// producer, so that the pressure reaches it; a failure that no retry can
// mend (the run's file removed or cut) ends the run at once.
enum class Hold { done, resumed, stopped, producer_gone, lost };
Hold hold_until_stored(const std::function<store::Status()> &attempt,
                       const tools::ReceiverHandle &handle, SessionHost &host, std::string &error) {
  store::Status status = attempt();
  if (status) return Hold::done;
  error = status.text;
  if (status.lasting) return Hold::lost;
  host.held(status.text);
  const auto since = Clock::now();
  for (;;) {
    if (!host.pause(1s)) return Hold::stopped;
    status = attempt();
    if (status) {
      host.resumed(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since));
      return Hold::resumed;
    }
    error = status.text;
    if (status.lasting) return Hold::lost;
    if (producer_hung_up(handle)) return Hold::producer_gone;
  }
}

}  // namespace

SessionOutcome stream_session(tools::ReceiverHandle &handle, const ProducerConfig &producer,
                              SessionHost &host, const tools::StampCarry &carry) {
  SessionOutcome outcome;
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  std::optional<tools::StampChecker> verifier;
  if (producer.verify == Verify::stamps) verifier.emplace(carry);
  int anomalies = 0;
  std::uint64_t index = 0;
  auto last_message = Clock::now();

  const auto finish_counts = [&] {
    if (!verifier) return;
    verifier->passed_over(outcome.unstored);
    outcome.counts = verifier->counts();
    outcome.carry = verifier->carry();
    if (anomalies > kAnomaliesShown)
      host.note(Level::warning, std::to_string(anomalies - kAnomaliesShown) +
                                    " more verification problems not shown");
  };

  handle.set_timeout(kSliceSeconds);
  bool bye_sent = false;
  std::optional<Clock::time_point> held_until;
  std::string held_error;
  // A producer that gives up while held closes a connection whose end we
  // only see once we read again: its session is the storage's failure.
  const auto ended_by_hold = [&] {
    if (!held_until || Clock::now() - *held_until > kAfterHold) return false;
    outcome.reason = store::EndReason::storage_failed;
    outcome.error = held_error + "; the producer ended the session while held back";
    return true;
  };
  for (;;) {
    // After the bye the session goes on until the producer closes it, so
    // that every block it sent reaches the run.
    if (host.stopping() && !bye_sent) {
      outcome.reason = store::EndReason::stopped;
      bye_sent = true;
      if (!request_bye(handle, host.timeout(), outcome)) break;
    }
    const void *payload = nullptr;
    const int code = mirvo_rx_receive(handle.get(), buffer.data(), buffer.size(), &payload);
    if (code == MIRVO_RX_BLOCK) {
      const auto *bytes = static_cast<const unsigned char *>(payload);
      const std::int64_t arrival = utc_now_ns();
      const std::int64_t received_ns = tools::stamp_clock_ns();
      const std::span<const std::byte> block(reinterpret_cast<const std::byte *>(bytes),
                                             store::kPayloadSize);
      std::string error;
      const Hold hold = hold_until_stored(
          [&]() -> store::Status {
            if (!outcome.writer) {
              auto begun = host.begin_run();
              if (!begun) return begun.status();
              outcome.writer = std::move(begun.value());
            }
            return outcome.writer->append(block, arrival);
          },
          handle, host, error);
      if (hold == Hold::stopped || hold == Hold::producer_gone) ++outcome.unstored;
      if (hold == Hold::stopped) {
        outcome.reason = store::EndReason::stopped;
        outcome.error =
            "stopped while the storage refused block " + std::to_string(index) + ": " + error;
        say_bye(handle, host.timeout(), outcome);
        break;
      }
      if (hold == Hold::producer_gone || hold == Hold::lost) {
        outcome.reason = store::EndReason::storage_failed;
        outcome.error = error;
        outcome.files_lost = hold == Hold::lost;
        if (outcome.files_lost) say_bye(handle, host.timeout(), outcome);
        break;
      }
      if (hold == Hold::resumed) {
        held_until = Clock::now();
        held_error = error;
      }
      // Checked once stored, so that the counts speak of what the run holds.
      if (verifier) {
        const std::string problem = verifier->check(bytes, index, received_ns);
        if (!problem.empty()) {
          if (anomalies++ < kAnomaliesShown) host.note(Level::warning, problem);
          host.verified(verifier->counts());
        }
      }
      host.stored(++index);
      last_message = Clock::now();
      continue;
    }
    if (code == MIRVO_RX_END) {
      if (bye_sent) continue;  // the producer closes next
      outcome.reason = store::EndReason::end_of_data;
      bye_sent = true;
      if (!request_bye(handle, host.timeout(), outcome)) break;
      continue;
    }
    if (code == MIRVO_RX_CLOSED) {
      if (bye_sent) {
        // A stop that came while the producer was closing leaves the bye to do.
        if (mirvo_rx_fd(handle.get()) >= 0) say_bye(handle, host.timeout(), outcome);
        break;
      }
      if (ended_by_hold()) break;
      outcome.reason = store::EndReason::closed;
      break;
    }
    if (bye_sent) {
      // The producer did not close within the bye's time-out; the library
      // has closed the data connection.
      if (outcome.error.empty()) outcome.error = handle.failure(code);
      if (mirvo_rx_fd(handle.get()) >= 0) say_bye(handle, host.timeout(), outcome);
      break;
    }
    if (code == MIRVO_RX_ERR_TIMEOUT) {
      const double timeout = host.timeout();
      if (Clock::now() - last_message < std::chrono::duration<double>(timeout)) continue;
      outcome.reason = store::EndReason::timeout;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeout);
      outcome.error = "no data message from " + producer.host + ":" +
                      std::to_string(wire::kDataPort) + " for " + seconds + " s";
      bye_sent = true;
      if (!request_bye(handle, host.timeout(), outcome)) break;
      continue;
    }
    if (host.stopping()) {
      outcome.reason = store::EndReason::stopped;
      say_bye(handle, host.timeout(), outcome);
      break;
    }
    if (ended_by_hold()) break;
    outcome.reason = store::EndReason::failed;
    outcome.error = handle.failure(code);
    break;
  }
  finish_counts();
  return outcome;
}

}  // namespace mirvo::service
