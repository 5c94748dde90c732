#pragma once

// One producer's messages that the stream has not acknowledged yet, in the
// order they were handed over. Invariants (under mutex_):
//   - a message stays here until its acknowledgement, whatever happens to the
//     connection: nothing accepted is dropped, except the blocks of an ended
//     run that the stream itself refused, which leave counted (refused);
//   - messages go out in handover order, an earlier one sent again before any
//     later one that has not gone out yet, so a pause costs no reordering it
//     can avoid;
//   - one thread (the link's) sends, so the order of sending is the order
//     take_due gives;
//   - at most max_pending messages of blocks wait here; appends wait for room.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "publish_counters.h"

namespace mirvo::jetstream {

using Clock = std::chrono::steady_clock;

struct OutgoingMessage {
  std::string id;  // Nats-Msg-Id
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::byte> payload;
};

class PublishWindow {
 public:
  PublishWindow(std::string producer, int max_pending, std::chrono::milliseconds ack_wait);
  const std::string &producer() const { return producer_; }
  int max_pending() const { return max_pending_; }

  // Waits at most `limit` until a block fits; false while the window stays full.
  bool wait_for_room(std::chrono::milliseconds limit);
  // Takes a message; `block` ones count against the window.
  void add(OutgoingMessage message, bool block);

  struct Due {
    OutgoingMessage message;
    bool first;  // never sent before
  };
  // The messages to send now, in order, marked as sent.
  std::vector<Due> take_due(Clock::time_point now);
  // A send that did not leave the client: sent again after a pause.
  void unsent(const Due &due, Clock::time_point now);
  // The stream's answer. Returns true when it starts (rejected) or ends
  // (acknowledged) an episode of trouble, so that it is logged once.
  // `why` is the stream's reason ("maximum bytes exceeded"); `full`: the
  // stream is at its limits, so sending again soon is pointless.
  bool acknowledged(const std::string &id);
  bool rejected(const std::string &id, Clock::time_point now, const std::string &why = {},
                bool full = false);
  // The stream's reason for its last refusal; empty once it stores again.
  std::string refusal() const;

  // Waits at most `limit` until every block whose id starts with `prefix`
  // was either stored or refused by the stream, and takes the refused ones
  // out, counted as refused: the number taken out.
  std::size_t withdraw_refused(const std::string &prefix, std::chrono::milliseconds limit);

  // Every message sent and not yet answered goes again at the next send: its
  // answer may have been lost with the connection.
  void resend_unanswered();

  // The id of the earliest block message whose id starts with `prefix` that
  // is still unacknowledged; empty when there is none.
  std::string first_block_left_with(const std::string &prefix) const;

  // Waits at most `limit` until no message whose id starts with `prefix` is
  // left; the number still left.
  std::size_t wait_settled(const std::string &prefix, std::chrono::milliseconds limit);

  PublishCounters counters() const;

 private:
  enum class State { queued, in_flight };
  struct Entry {
    OutgoingMessage message;
    bool block;
    State state = State::queued;
    bool sent_once = false;
    Clock::time_point sent{};
    std::string refusal;  // the stream's last answer, when it refused
  };
  std::size_t left_with(const std::string &prefix) const;  // with mutex_ held

  const std::string producer_;
  const int max_pending_;
  const std::chrono::milliseconds ack_wait_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> entries_;  // by handover order
  std::unordered_map<std::string, uint64_t> order_of_;
  uint64_t next_order_ = 0;
  int blocks_ = 0;
  Clock::time_point resume_at_{};
  bool troubled_ = false;
  std::string refusal_;
  PublishCounters counters_;
};

}  // namespace mirvo::jetstream
