#include "readiness_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace mirvo::socket {

Readiness wait_for(int fd, Direction direction, long timeout, int stop_fd) {
  if (timeout < 0) return Readiness::expired;
  using namespace std::chrono;
  // Callers pass huge values to mean "practically forever"; a century keeps
  // the deadline arithmetic from overflowing.
  constexpr long kCentury = 5L * 60 * 60 * 24 * 365 * 100;
  timeout = std::min(timeout, kCentury);
  // t fifths of a second: t/5 seconds plus (t%5) * 200 ms.
  const auto budget = seconds(timeout / 5) + milliseconds((timeout % 5) * 200);
  const auto deadline = steady_clock::now() + budget;
  // poll skips an entry whose descriptor is negative.
  pollfd entries[2] = {
      {fd, static_cast<short>(direction == Direction::readable ? POLLIN : POLLOUT), 0},
      {stop_fd, POLLIN, 0}};
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    // poll takes an int of milliseconds: longer waits go in slices.
    const auto slice = std::clamp<decltype(left)>(left, 0, INT_MAX);
    const int ready = ::poll(entries, 2, static_cast<int>(slice));
    if (ready > 0 && entries[1].revents != 0) return Readiness::stopped;
    if (ready > 0) return Readiness::ready;
    if (ready == 0 && left <= INT_MAX) return Readiness::expired;
    if (ready < 0 && errno != EINTR) return Readiness::expired;
  }
}

}  // namespace mirvo::socket
