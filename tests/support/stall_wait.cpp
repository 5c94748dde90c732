#include "stall_wait.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace mirvo::test {

bool wait_stalled(const std::function<std::optional<StallSample>()> &look, Millis quiet,
                  Millis limit, std::string_view who) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto last = look();
  auto since = Clock::now();
  while (last && !last->over && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const auto now = look();
    if (!now || now->over) {
      last = now;
      break;
    }
    if (now->returned != last->returned) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet && now->stuck) {
      return true;
    }
  }
  const std::string name(who);
  if (!last)
    std::fprintf(stderr, "%s: no answer while waiting for its sender to get stuck\n", name.c_str());
  else if (last->over)
    std::fprintf(stderr, "%s: the producer ended before its sender got stuck in a write\n",
                 name.c_str());
  else
    report_expired(who, "its sender to get stuck in a write", limit);
  return false;
}

}  // namespace mirvo::test
