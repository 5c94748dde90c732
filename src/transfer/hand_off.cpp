#include "hand_off.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "error_text.h"
#include "keepalive.h"
#include "locks.h"

namespace mirvo::transfer {
namespace {

using std::chrono::microseconds;

// Spin budgets, measured on loopback (bench/ with its paced and one-CPU
// shapes; a 15-vCPU VM shared with other work). A 16 KiB send takes 30-45 us
// (90th percentile 55-75 us), a wake-up through the kernel 25-60 us: a
// producer spinning up to 100 us for its block catches most completions. It
// spins when the sender was awake at the post, or when it comes back within
// the sender's spin itself (flat out), and parks at once behind a parked
// sender otherwise. Flat out the sender finds the next post within 1-5 us; a
// paced producer's gaps (100 us at 10,000 blocks/s) outlast its 20 us spin,
// so it parks too. Paced at 2,000 and 10,000 blocks/s the producer process
// then uses 0.99-1.11x the CPU per block of a plain blocking hand-off; a
// fixed 200-us spin measures 2.5-5x. The yield stage lets a waiter on a busy
// machine hand its CPU to the other side before it parks.
constexpr WaitPolicy kProducerPolicy{microseconds(100), microseconds(10)};
constexpr WaitPolicy kSenderPolicy{microseconds(20), microseconds(10)};

// A rest is held for a producer whose recent calls came back within
// kQuickReturn of leaving one, as a producer flat out does; one that fills or
// computes its next block for longer would leave the socket idle meanwhile,
// so the sender writes its rest. The sender takes a held rest kRestHold after
// the hold, well past the 30-45 us a 16 KiB send takes. Flat out at the
// default TcpWind (bench/run, 11 rounds) producer and receiver then used
// 1.09x raw TCP's CPU per GiB, against 1.93x with every rest sent by the
// sender; paced, no rest is held and the cost per block is the same.
constexpr std::chrono::nanoseconds kQuickReturn = microseconds(10);
constexpr std::chrono::nanoseconds kRestHold = microseconds(100);

// Without an eventfd the parked sender looks for a post this often.
constexpr int kSliceMs = 10;
// A sender parked this long is idle: its data connection's unacknowledged
// data gets a time limit, so a vanished peer is noticed within the limit
// plus this grace.
constexpr int kIdleGraceMs = 1000;

// One read empties an eventfd's counter; a second would only meet EAGAIN.
// The same holds for a timerfd's count of expiries.
void drain(int fd, const char *prefix) {
  std::uint64_t count;
  if (::read(fd, &count, sizeof count) < 0 && errno != EAGAIN) report_errno_text(prefix, errno);
}

// The error a dead connection reports; a hang-up without one reads as reset.
int connection_error(int connection, short events) {
  if (events & POLLNVAL) return EBADF;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error != 0 ? error : ECONNRESET;
}

}  // namespace

HandOff::HandOff() : HandOff(WaitPolicies{kProducerPolicy, kSenderPolicy, kRestHold}) {}

HandOff::HandOff(WaitPolicies policies)
    : producer_wait_(policies.producer), sender_wait_(policies.sender),
      sender_policy_(policies.sender), producer_gap_(policies.sender),
      rest_hold_(policies.rest_hold), return_gap_(WaitPolicy{kQuickReturn, {}}) {
  sender_cpus_ = own_cpus();
  producer_cpus_ = sender_cpus_;
}

bool HandOff::is_free() const {
  const State now = current();
  return now != State::posted && now != State::taken;
}

bool HandOff::pending() const { return !is_free(); }

// A spin on the only CPU both threads may use holds off the thread it waits
// for: confined to one CPU (taskset -c 2) a fixed 200-us spin streams 2,300
// blocks/s, 0.04x raw TCP on that CPU; parking at once, 0.76-0.81x.
void HandOff::update_may_spin_locked() {
  may_spin_.store(can_run_together(sender_cpus_, producer_cpus_), std::memory_order_relaxed);
}

// Hosts re-pin their threads at run time: the producer's CPUs are read again
// at its first post of every session.
void HandOff::refresh_producer_cpus() {
  const std::uint64_t session = session_.load(std::memory_order_relaxed);
  if (session == producer_cpus_session_) return;
  producer_cpus_ = own_cpus();
  producer_cpus_session_ = session;
  update_may_spin_locked();
}

bool HandOff::place_locked(char *block, int size, Receipt *receipt, bool end_of_data) {
  post_ = {block, size, false, 0};
  receipt_ = receipt;
  end_of_data_ = end_of_data;
  const bool parked = sender_parked_;
  sender_parked_ = false;
  sender_was_awake_.store(!parked, std::memory_order_relaxed);
  posted_at_ = WaitClock::now();
  set_state(State::posted);
  return parked;
}

void HandOff::wake_sender() {
  const int wake = sender_wake_.load(std::memory_order_acquire);
  if (wake < 0) return;
  const std::uint64_t one = 1;
  if (::write(wake, &one, sizeof one) != sizeof one)
    report_errno_text("error in eventfd write 3: ", errno);
}

void HandOff::wake_producers() {
  if (const int error = pthread_cond_broadcast(&finished_))
    report_errno_text("error in pthread_cond_signal 2: ", error);
}

bool HandOff::post(char *block, int size, Receipt *receipt) {
  for (;;) {
    lock(&lock_, "error in pthread_mutex_lock 3: ");
    const bool open = open_.load();
    const bool placed = open && is_free();
    bool wake = false;
    if (placed) {
      refresh_producer_cpus();
      wake = place_locked(block, size, receipt, false);
    }
    unlock(&lock_, "error in pthread_mutex_unlock 3: ");
    if (wake) wake_sender();
    if (!open) return false;
    if (placed) {
      left_at_ = WaitClock::now();
      return true;
    }
    // Only Close's end-of-data post holds the hand-off here.
    wait_idle();
  }
}

void HandOff::post_close(char *block, std::atomic<int> &exit_loop) {
  lock(&lock_, "error in pthread_mutex_lock 3: ");
  exit_loop = 1;
  bool wake = false;
  const State now = current();
  // Behind a producer's block, posted or being sent, the end-of-data message
  // follows it: a session that Close ends is never taken for a broken one.
  if ((now == State::posted || now == State::taken) && !end_of_data_) {
    close_waiting_ = block;
    // A held rest goes out now: its producer may never call again.
    if (held_.load()) {
      held_ = false;
      wake = sender_parked_;
      sender_parked_ = false;
    }
  } else if (now != State::taken) {
    wake = place_locked(block, 0, nullptr, true);
  }
  unlock(&lock_, "error in pthread_mutex_unlock 3: ");
  if (wake) wake_sender();
}

bool HandOff::take_own(char *block, int size) {
  if (sender_wake_.load(std::memory_order_acquire) < 0) return false;
  lock(&lock_, "error in pthread_mutex_lock 3: ");
  // The idle limit on unacknowledged data is the sender's to lift.
  const bool taken = open_.load() && is_free() && !connection_idle_;
  if (taken) {
    refresh_producer_cpus();
    post_ = {block, size, false, 0};
    receipt_ = nullptr;
    end_of_data_ = false;
    own_write_ = true;
    ++own_writes_;
    set_state(State::taken);
  }
  unlock(&lock_, "error in pthread_mutex_unlock 3: ");
  return taken;
}

void HandOff::post_rest(int sent) {
  lock(&lock_, "error in pthread_mutex_lock 3: ");
  const bool parked = sender_parked_;
  bool wake = place_locked(post_.block, post_.size, nullptr, false);
  post_.rest = true;
  post_.sent = sent;
  own_write_ = false;
  if (hold_rest_locked()) {
    sender_parked_ = parked;
    wake = false;
  }
  // A sender that saw the connection fail meanwhile takes the rest and
  // meets the failure in its write.
  if (const int error = pthread_cond_signal(&own_written_))
    report_errno_text("error in pthread_cond_signal 3: ", error);
  unlock(&lock_, "error in pthread_mutex_unlock 3: ");
  rest_left_at_ = WaitClock::now();
  if (wake) wake_sender();
}

// Under the lock, with the rest posted. The timer is set after the hold, so
// that its expiry always finds the hold to release.
bool HandOff::hold_rest_locked() {
  const int timer = rest_timer_.load(std::memory_order_relaxed);
  if (timer < 0 || rest_hold_.count() <= 0 || connection_idle_ || !return_gap_.quick(kQuickReturn))
    return false;
  held_ = true;
  const auto ns = rest_hold_.count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  if (::timerfd_settime(timer, 0, &when, nullptr) == 0) return true;
  report_errno_text("error in timerfd_settime 1: ", errno);
  held_ = false;
  return false;
}

void HandOff::learn_return() {
  const auto left = rest_left_at_.exchange(WaitClock::time_point{});
  if (left != WaitClock::time_point{}) return_gap_.learn(WaitClock::now() - left);
}

bool HandOff::take_rest(Post *post) {
  if (!held_.load(std::memory_order_acquire)) return false;
  lock(&lock_, "error in pthread_mutex_lock 3: ");
  const bool taken = held_.load() && current() == State::posted && open_.load();
  if (taken) {
    held_ = false;
    *post = post_;
    own_write_ = true;
    ++own_writes_;
    set_state(State::taken);
  }
  unlock(&lock_, "error in pthread_mutex_unlock 3: ");
  if (taken) learn_return();
  return taken;
}

// A parked waiter learns how long it waited from the other side's stamp of
// the event, not from its own wake-up, which would count the wake-up's
// latency as waiting and talk the spin out of catching the next one.
template <typename Ready>
bool HandOff::wait_as_producer(Ready ready) {
  if (ready()) {
    producer_wait_.learn({});
    return false;
  }
  const auto start = WaitClock::now();
  // Behind a parked sender the wait holds the sender's wake-up, so it is
  // spun for only by a producer that comes back quickly: its next post then
  // finds the sender awake again.
  const bool may_spin = may_spin_.load(std::memory_order_relaxed) &&
                        (sender_was_awake_.load(std::memory_order_relaxed) ||
                         producer_gap_.quick(sender_policy_.spin));
  auto length = WaitClock::now() - start;
  if (producer_wait_.settle(ready, may_spin)) {
    length = WaitClock::now() - start;
  } else {
    lock(&lock_, "error in pthread_mutex_lock 4: ");
    while (!ready()) {
      ++producers_parked_;
      if (const int error = pthread_cond_wait(&finished_, &lock_))
        report_errno_text("error in pthread_cond_wait 4: ", error);
      --producers_parked_;
    }
    length = std::max(released_at_ - start, length);
    unlock(&lock_, "error in pthread_mutex_unlock 4: ");
  }
  producer_wait_.learn(length);
  left_at_ = WaitClock::now();
  return true;
}

bool HandOff::wait_idle() {
  producer_gap_.learn(WaitClock::now() - left_at_.load());
  learn_return();
  return wait_as_producer([this] { return !pending() || !open_.load(); });
}

Outcome HandOff::wait_finished(Receipt &receipt) {
  wait_as_producer([&receipt] { return receipt.outcome.load() != Outcome::pending; });
  return receipt.outcome.load();
}

void HandOff::end_session_locked(SessionEnd reason) {
  if (open_.load()) ended_by_->store(reason);
  open_ = false;
  if (status_ != nullptr) status_->store(0);
}

void HandOff::prepare() {
  if (rest_hold_.count() > 0 && rest_timer_.load(std::memory_order_relaxed) < 0) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) report_errno_text("error in timerfd_create 1: ", errno);
    rest_timer_.store(timer, std::memory_order_relaxed);
  }
  if (sender_wake_.load(std::memory_order_relaxed) >= 0) return;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) report_errno_text("error in eventfd 1: ", errno);
  sender_wake_.store(wake, std::memory_order_release);
}

void HandOff::open(std::atomic<int> *status, std::atomic<SessionEnd> *ended_by) {
  if (rest_hold_.count() > 0 && rest_timer_.load(std::memory_order_relaxed) < 0)
    rest_timer_.store(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK),
                      std::memory_order_relaxed);
  if (sender_wake_.load(std::memory_order_relaxed) < 0)
    sender_wake_.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_release);
  const cpu_set_t cpus = own_cpus();
  lock(&lock_, "error in pthread_mutex_lock 1: ");
  connection_idle_ = false;
  held_ = false;
  sender_cpus_ = cpus;
  session_.fetch_add(1, std::memory_order_relaxed);
  update_may_spin_locked();
  ended_by_ = ended_by != nullptr ? ended_by : &own_end_;
  ended_by_->store(SessionEnd::none);
  open_ = true;
  status_ = status;
  if (status_ != nullptr) status_->store(1);
  unlock(&lock_, "error in pthread_mutex_unlock 1: ");
}

// Under the lock on entry and return. False when the connection failed.
bool HandOff::park_sender(int connection, int *error) {
  sender_parked_ = true;
  // The limit on unacknowledged data is set only once the wait has lasted,
  // so a producer that parks the sender for every block (one CPU, paced)
  // does not pay two more system calls a block for it.
  const bool unarmed = connection >= 0 && !connection_idle_;
  std::uint64_t seen = own_writes_;
  unlock(&lock_, "error in pthread_mutex_unlock 1: ");
  // The data connection is watched for errors and hang-ups only: a peer may
  // half-close it, and nothing it sends matters while blocks stream.
  const int wake = sender_wake_.load(std::memory_order_relaxed);  // this thread makes it
  const int timer = rest_timer_.load(std::memory_order_relaxed);
  pollfd watched[3] = {{connection, 0, 0}, {wake, POLLIN, 0}, {timer, POLLIN, 0}};
  // Rests are held only where the sender is woken by eventfd.
  const nfds_t count = wake < 0 ? 1 : (timer < 0 ? 2 : 3);
  int ready;
  if (wake < 0) {
    if (unarmed) {
      lock(&lock_, "error in pthread_mutex_lock 1: ");
      connection_idle_ = limit_unacknowledged(connection, true) == 0;
      unlock(&lock_, "error in pthread_mutex_unlock 1: ");
    }
    ready = ::poll(watched, count, kSliceMs);
  } else {
    ready = ::poll(watched, count, unarmed ? kIdleGraceMs : -1);
    // A producer writing its own blocks meanwhile keeps the connection busy.
    while (ready == 0 && unarmed) {
      lock(&lock_, "error in pthread_mutex_lock 1: ");
      const bool idle = !own_write_ && own_writes_ == seen;
      if (idle) connection_idle_ = limit_unacknowledged(connection, true) == 0;
      seen = own_writes_;
      unlock(&lock_, "error in pthread_mutex_unlock 1: ");
      ready = ::poll(watched, count, idle ? -1 : kIdleGraceMs);
      if (idle) break;
    }
  }
  if (ready < 0 && errno != EINTR) report_errno_text("error in poll 1: ", errno);
  lock(&lock_, "error in pthread_mutex_lock 1: ");
  sender_parked_ = false;
  if (wake >= 0 && (watched[1].revents & POLLIN)) drain(wake, "error in eventfd read 1: ");
  const short trouble = watched[0].revents & (POLLERR | POLLHUP | POLLNVAL);
  const bool timer_fired = count == 3 && (watched[2].revents & POLLIN);
  if (timer_fired) drain(timer, "error in timerfd read 1: ");
  if (timer_fired || trouble != 0) held_ = false;
  if (trouble == 0 || connection < 0 || current() == State::posted) return true;
  // The producer's write meets the failure too, and ends the session as a
  // failed write does.
  if (own_write_) {
    while (own_write_)
      if (const int failure = pthread_cond_wait(&own_written_, &lock_))
        report_errno_text("error in pthread_cond_wait 1: ", failure);
    return true;
  }
  *error = connection_error(connection, trouble);
  return false;
}

bool HandOff::take(int connection, Post *post, int *error) {
  const auto posted = [this] {
    return current() == State::posted && !held_.load(std::memory_order_acquire);
  };
  const auto start = WaitClock::now();
  const bool waited = !posted();
  if (waited) sender_wait_.settle(posted, may_spin_.load(std::memory_order_relaxed));
  bool parked = false;
  lock(&lock_, "error in pthread_mutex_lock 1: ");
  while (!posted()) {
    // A producer's own block ended the session (finish) while this waited.
    if (!open_.load()) {
      *error = 0;
      unlock(&lock_, "error in pthread_mutex_unlock 1: ");
      return false;
    }
    parked = true;
    if (!park_sender(connection, error)) {
      end_session_locked(SessionEnd::lost_connection);
      released_at_ = WaitClock::now();
      const bool wake = producers_parked_ > 0;
      unlock(&lock_, "error in pthread_mutex_unlock 1: ");
      if (wake) wake_producers();
      return false;
    }
  }
  *post = post_;
  set_state(State::taken);
  if (connection_idle_) connection_idle_ = limit_unacknowledged(connection, false) != 0;
  const auto length = parked ? posted_at_ - start : WaitClock::now() - start;
  unlock(&lock_, "error in pthread_mutex_unlock 1: ");
  sender_wait_.learn(waited ? std::max(length, WaitClock::duration{}) : WaitClock::duration{});
  return true;
}

bool HandOff::finish(bool written, const std::atomic<int> &exit_loop) {
  lock(&lock_, "error in pthread_mutex_lock 2: ");
  Receipt *receipt = receipt_;
  receipt_ = nullptr;
  const bool own = own_write_;
  own_write_ = false;
  bool ends = !written;
  bool wake_parked_sender = false;
  const SessionEnd reason =
      !written ? SessionEnd::failed_write : (end_of_data_ ? SessionEnd::close : SessionEnd::bye);
  if (written && close_waiting_ != nullptr) {
    wake_parked_sender = place_locked(close_waiting_, 0, nullptr, true);
  } else {
    set_state(State::done);
    ends = ends || exit_loop.load() != 0;
  }
  close_waiting_ = nullptr;
  if (ends) end_session_locked(reason);
  if (own && ends && sender_parked_) {
    // The sender ends the session; it learns of it in take.
    sender_parked_ = false;
    wake_parked_sender = true;
  }
  released_at_ = WaitClock::now();
  const bool wake = producers_parked_ > 0;
  if (receipt != nullptr) receipt->outcome = Outcome::sent;
  if (own)
    if (const int error = pthread_cond_signal(&own_written_))
      report_errno_text("error in pthread_cond_signal 2: ", error);
  unlock(&lock_, "error in pthread_mutex_unlock 2: ");
  if (wake_parked_sender) wake_sender();
  if (wake) wake_producers();
  return ends;
}

void HandOff::close() {
  lock(&lock_, "error in pthread_mutex_lock 2: ");
  end_session_locked(SessionEnd::lost_connection);
  close_waiting_ = nullptr;
  Receipt *receipt = nullptr;
  if (current() == State::posted && !end_of_data_) {
    receipt = receipt_;
    receipt_ = nullptr;
    held_ = false;
    set_state(State::discarded);
  }
  released_at_ = WaitClock::now();
  const bool wake = producers_parked_ > 0;
  if (receipt != nullptr) receipt->outcome = Outcome::discarded;
  unlock(&lock_, "error in pthread_mutex_unlock 2: ");
  if (wake) wake_producers();
}

}  // namespace mirvo::transfer
