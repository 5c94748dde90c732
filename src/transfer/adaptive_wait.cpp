#include "adaptive_wait.h"

#include <algorithm>

namespace mirvo::transfer {
namespace {

// One skipped wait in this many spins all the same: at most an eighth of a
// spin per hand-off where waits stay long.
constexpr unsigned kProbeEvery = 8;

}  // namespace

void RecentLength::learn(std::chrono::nanoseconds length) {
  const long sample = std::clamp<long>(static_cast<long>(length.count()), 0, cap_);
  const long average = average_ns_.load(std::memory_order_relaxed);
  average_ns_.store(average + (sample - average) / 8, std::memory_order_relaxed);
}

AdaptiveWait::AdaptiveWait(WaitPolicy policy) : policy_(policy), recent_(policy) {}

bool AdaptiveWait::skip() {
  if (!policy_.learn || recent_.quick(policy_.spin)) return false;
  return skipped_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != kProbeEvery - 1;
}

// A long idle gap counts as two spins' worth only, so that the spin comes
// back within a few hand-offs once blocks flow again.
void AdaptiveWait::learn(std::chrono::nanoseconds length) {
  if (policy_.learn) recent_.learn(length);
}

bool can_run_together(const cpu_set_t &mine, const cpu_set_t &theirs) {
  cpu_set_t both;
  CPU_OR(&both, &mine, &theirs);
  return CPU_COUNT(&both) >= 2;
}

cpu_set_t own_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &cpus);
  return cpus;
}

}  // namespace mirvo::transfer
