#include "readiness_wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace mirvo::socket {

bool wait_ready(int fd, Direction direction, long timeout) {
  if (timeout < 0) return false;
  using namespace std::chrono;
  // t fifths of a second: t/5 seconds plus (t%5) * 200 ms.
  const auto budget = seconds(timeout / 5) + milliseconds((timeout % 5) * 200);
  const auto deadline = steady_clock::now() + budget;
  pollfd entry{fd, static_cast<short>(direction == Direction::readable ? POLLIN : POLLOUT), 0};
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace mirvo::socket
