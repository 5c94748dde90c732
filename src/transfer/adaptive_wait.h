#pragma once
// The wait of one side of the hand-off before it parks: spin, then yield,
// each only as long as recent waits say it pays.

#include <sched.h>

#include <atomic>
#include <chrono>

namespace mirvo::transfer {

using WaitClock = std::chrono::steady_clock;

// How long a waiter may spin and then yield before it parks. With `learn`
// both are skipped while recent waits outlast the spin, but for one wait in
// `kProbeEvery`, which finds out whether they have become short again.
struct WaitPolicy {
  std::chrono::nanoseconds spin;
  std::chrono::nanoseconds yield;
  bool learn = true;
};

// Recent lengths of something, weighted 1/8 each; one sample counts for at
// most `cap`, so that a long idle gap is forgotten within a few samples.
class RecentLength {
 public:
  explicit RecentLength(WaitPolicy policy) : cap_(2 * policy.spin.count()) {}
  void learn(std::chrono::nanoseconds length);
  bool quick(std::chrono::nanoseconds limit) const {
    return average_ns_.load(std::memory_order_relaxed) <= limit.count();
  }

 private:
  long cap_;
  std::atomic<long> average_ns_{0};
};

class AdaptiveWait {
 public:
  explicit AdaptiveWait(WaitPolicy policy);

  // Spins and yields while `ready()` is false, within the policy and what
  // recent waits paid; true once ready. `may_spin` false (the waiter would
  // hold the CPU the other side needs) parks at once.
  template <typename Ready>
  bool settle(Ready ready, bool may_spin) {
    if (!may_spin || skip()) return false;
    const auto start = WaitClock::now();
    for (unsigned i = 1; policy_.spin.count() > 0; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
      if (i % 64 == 0 && WaitClock::now() - start >= policy_.spin) break;
    }
    const auto stop = start + policy_.spin + policy_.yield;
    while (WaitClock::now() < stop) {
      if (ready()) return true;
      ::sched_yield();
    }
    return ready();
  }

  // A finished wait of `length` (zero when the waiter found its event).
  void learn(std::chrono::nanoseconds length);

 private:
  // Recent waits were longer than the spin, and this is no probe.
  bool skip();

  WaitPolicy policy_;
  RecentLength recent_;
  std::atomic<unsigned> skipped_{0};
};

// Whether a thread confined to `mine` and one confined to `theirs` can run
// at the same moment.
bool can_run_together(const cpu_set_t &mine, const cpu_set_t &theirs);
// The calling thread's CPUs; all of them when the kernel does not say.
cpu_set_t own_cpus();

}  // namespace mirvo::transfer
