#pragma once
// The one-place hand-off of blocks from the producer to the sender thread.
//
// States: empty (nothing posted yet), posted, taken (being sent), done (the
// last post was finished: written, or its write failed) and discarded (the
// session ended before the post was taken). empty, done and discarded are
// free; posted and taken are pending (MIRVOtransferState reads 1).
//
// Invariants, all under the one lock:
// - a producer's block is posted only into a free hand-off while a session
//   takes posts, so a post never replaces another;
// - Close's end-of-data post goes into a free hand-off, or waits behind a
//   producer's block that is posted or being sent and goes out after it; a
//   failed write of that block ends the session without it;
// - the session stops taking posts in the same step that decides it ends,
//   so a post is either refused or sent in its session, and a producer's
//   post still pending at the session's end is discarded, never sent later;
// - every post with a receipt has it filled exactly once, as the last touch.
//
// Waits spin and yield where that pays (adaptive_wait.h) and then park: the
// producer on a condition variable, the sender in poll on an eventfd and the
// data connection, which it watches for an error or hang-up meanwhile.
// Wake-ups are sent only to a side that parks, after the unlock.
//
// A producer that waits for its block anyway may take its own post and
// write it itself (take_own), while the sender stays parked: the block then
// costs no wake-up on either side. The sender keeps the session; it is woken
// only when the producer's block ends the session or lets Close's
// end-of-data post through.
//
// In overlap mode the producer writes its own block only as far as the
// socket takes it at once: the rest becomes an ordinary post (post_rest),
// from where the write stopped, for the sender to finish. A producer that
// comes back at once (flat out) finds the socket still full and waits for
// that rest anyway: the rest is then held for it (take_rest) and written in
// its next call, where a single thread waits for the socket as a blocking
// send does. The held rest is the sender's once a timer set at the hold
// fires, so a producer that does not come back delays it by that much only.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "adaptive_wait.h"
#include "session_end.h"

namespace mirvo::transfer {

enum class Outcome { pending, sent, discarded };

// What one producer post learns of its block; filled by the hand-off.
struct Receipt {
  std::atomic<Outcome> outcome{Outcome::pending};
};

struct Post {
  char *block = nullptr;
  int size = 0;
  bool rest = false;  // its producer began the message's write: `sent` bytes went
  int sent = 0;
};

struct WaitPolicies {
  WaitPolicy producer;  // waiting for a block to be finished
  WaitPolicy sender;    // waiting for a post
  // How long a rest may be held for its producer; zero: never held.
  std::chrono::nanoseconds rest_hold{};
};

class HandOff {
 public:
  enum class State { empty, posted, taken, done, discarded };

  HandOff();
  explicit HandOff(WaitPolicies policies);
  HandOff(const HandOff &) = delete;
  HandOff &operator=(const HandOff &) = delete;

  // ---- Producer side ----
  // Posts a producer's block, first waiting out a Close post that holds the
  // hand-off; false (nothing posted) when no session takes posts.
  bool post(char *block, int size, Receipt *receipt);
  // Sets `exit_loop` and posts the end-of-data message from `block`.
  void post_close(char *block, std::atomic<int> &exit_loop);
  // Takes a producer's block for the caller to write itself, then finish();
  // false (nothing taken) unless the hand-off is free in an open session,
  // no Close post waits and the connection has no idle limit.
  bool take_own(char *block, int size);
  // Hands a block taken by take_own, `sent` bytes of its message written,
  // to the sender as a post of its rest; it is finished as one. It may be
  // held for the caller's next take_rest instead.
  void post_rest(int sent);
  // Takes back the rest held for the caller, for it to write and finish();
  // false when none is held (the sender has it, or there is none).
  bool take_rest(Post *post);
  // Waits while a post is pending in an open session; true if it waited.
  bool wait_idle();
  // Waits until the post of `receipt` is finished or discarded.
  Outcome wait_finished(Receipt &receipt);
  bool pending() const;
  State current() const { return state_.load(std::memory_order_acquire); }
  SessionEnd ended_by() const { return ended_by_->load(); }

  // Makes the sender's wake-up descriptor, once, as the service starts; a
  // session opened without it parks in slices and makes it when it can.
  void prepare();

  // ---- Sender side ----
  // Opens a session. `status` (may be null) reads 1 from the moment posts
  // are taken and drops to 0 in the same locked step that stops taking
  // them, so a refused post never meets a status that still reads 1.
  // `ended_by` (null: the hand-off's own) is where the session's end is
  // recorded, before the status drops, so a refused post already reads it.
  void open(std::atomic<int> *status = nullptr, std::atomic<SessionEnd> *ended_by = nullptr);
  // Waits for a post while watching `connection` (-1: none); false when the
  // connection failed first (*error: its errno) and the session takes no
  // more posts, or when a producer's own block ended the session (*error 0).
  bool take(int connection, Post *post, int *error);
  // Finishes the taken post; true when the session ends with it (its write
  // failed, or `exit_loop` is set and no end-of-data post waits).
  bool finish(bool written, const std::atomic<int> &exit_loop);
  // Discards a producer's post that was not taken and releases every wait.
  void close();

 private:
  bool is_free() const;
  void set_state(State next) { state_.store(next, std::memory_order_release); }
  // True when the sender is parked and must be woken after the unlock.
  bool place_locked(char *block, int size, Receipt *receipt, bool end_of_data);
  // After the unlock: wake the parked sender, or the parked producers.
  void wake_sender();
  void wake_producers();
  bool park_sender(int connection, int *error);
  template <typename Ready>
  bool wait_as_producer(Ready ready);
  void refresh_producer_cpus();
  void update_may_spin_locked();
  void end_session_locked(SessionEnd reason);
  bool hold_rest_locked();
  void learn_return();

  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t finished_ = PTHREAD_COND_INITIALIZER;  // producers park here
  // A sender that found the connection failing waits here for an own write.
  pthread_cond_t own_written_ = PTHREAD_COND_INITIALIZER;
  // An eventfd made as the service starts, kept for the process like the
  // service's other descriptors; -1: the parked sender polls in slices.
  // Read by posters; when the start could not make it, a later session does.
  std::atomic<int> sender_wake_{-1};
  // A timerfd in the parked sender's poll set: it fires when a held rest
  // becomes the sender's. Made beside sender_wake_; -1: rests are not held.
  std::atomic<int> rest_timer_{-1};

  std::atomic<State> state_{State::empty};
  std::atomic<bool> open_{false};  // the session takes producer posts
  std::atomic<int> *status_ = nullptr;
  std::atomic<SessionEnd> own_end_{SessionEnd::none};
  std::atomic<SessionEnd> *ended_by_ = &own_end_;
  Post post_;
  Receipt *receipt_ = nullptr;
  bool end_of_data_ = false;       // the pending post is Close's
  char *close_waiting_ = nullptr;  // Close's post, waiting behind a posted block
  bool sender_parked_ = false;
  bool own_write_ = false;  // the taken post is written by its producer
  // The posted rest waits for its producer; the sender leaves it alone.
  std::atomic<bool> held_{false};
  bool connection_idle_ = false;  // the idle limit is set; written by the sender
  // Producers' own writes so far: a sender parked through them is not idle.
  std::uint64_t own_writes_ = 0;
  int producers_parked_ = 0;
  // The last post found the sender awake: its completion may be spun for.
  std::atomic<bool> sender_was_awake_{false};

  AdaptiveWait producer_wait_;
  AdaptiveWait sender_wait_;
  WaitPolicy sender_policy_;
  RecentLength producer_gap_;  // the producer's time between its calls
  std::chrono::nanoseconds rest_hold_;
  RecentLength return_gap_;  // from leaving a rest to the producer's next call
  std::atomic<WaitClock::time_point> rest_left_at_{};  // zero: no rest since
  std::atomic<WaitClock::time_point> left_at_{};       // the producer's last return
  WaitClock::time_point posted_at_{};                  // under the lock
  WaitClock::time_point released_at_{};                // finish or session end, under the lock
  std::atomic<std::uint64_t> session_{0};
  std::uint64_t producer_cpus_session_ = 0;
  cpu_set_t sender_cpus_{};
  cpu_set_t producer_cpus_{};
  std::atomic<bool> may_spin_{false};
};

}  // namespace mirvo::transfer
