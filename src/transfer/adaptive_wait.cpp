#include "adaptive_wait.h"

#include <algorithm>

namespace mirvo::transfer {
namespace {

using std::chrono::nanoseconds;

// The shortest spin worth starting: about one cache-line round trip and the
// clock reads around it.
constexpr nanoseconds least_spin{2000};

}  // namespace

AdaptiveWait::AdaptiveWait(WaitPolicy policy)
    : policy_(policy), average_ns_(static_cast<long>(policy.spin.count() / 2)) {}

bool AdaptiveWait::outlasted() const {
  return policy_.learn && average_ns_.load(std::memory_order_relaxed) > policy_.spin.count();
}

nanoseconds AdaptiveWait::spin_budget() const {
  if (!policy_.learn) return policy_.spin;
  const nanoseconds twice{2 * average_ns_.load(std::memory_order_relaxed)};
  return std::clamp(twice, std::min(least_spin, policy_.spin), policy_.spin);
}

void AdaptiveWait::learn(nanoseconds length) {
  if (!policy_.learn) return;
  // A long idle gap counts as a few spins' worth only, so that the spin
  // comes back within a few hand-offs once blocks flow again.
  const long sample = std::min<long>(static_cast<long>(length.count()),
                                     static_cast<long>(4 * policy_.spin.count()));
  const long average = average_ns_.load(std::memory_order_relaxed);
  average_ns_.store(average + (sample - average) / 8, std::memory_order_relaxed);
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
