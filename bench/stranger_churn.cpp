// A stranger churn: connections to the data port from an address that
// MIRVO_ALLOW does not let in, each closed at once, while a stream runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "bench.h"
#include "mirvotransfer.h"

namespace mirvo::bench {
namespace {

std::int64_t stream_field(std::int64_t &field) {
  return std::atomic_ref<std::int64_t>(field).load();
}

void sleep_until(std::int64_t deadline_ns) {
  const timespec at{static_cast<time_t>(deadline_ns / 1000000000),
                    static_cast<long>(deadline_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// One connect and an abortive close: no TIME_WAIT is left to use up the
// stranger's ports over many rounds. A connect not made within 2 ms (the
// listener's backlog was full, and its SYN would be sent again only after a
// second) is given up, so that one stall does not hold up the churn.
bool connect_and_close(const sockaddr_in &from, const sockaddr_in &to) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  bool made = false;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
      made = true;
    } else if (errno == EINPROGRESS) {
      pollfd entry{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      made = poll(&entry, 1, 2) == 1 &&
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  close(fd);
  return made;
}

}  // namespace

int stranger_churn(const Options &options, Shared &shared) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(MIRVO_DATA_PORT);
  const std::int64_t give_up =
      now_ns() + std::int64_t((options.seconds + options.idle_seconds + 30) * 1e9);
  while (stream_field(shared.first_ns) == 0 && stream_field(shared.last_ns) == 0 &&
         now_ns() < give_up)
    usleep(1000);
  const std::int64_t period = std::int64_t(1e9 / stranger_rate);
  const std::int64_t start = now_ns();
  std::int64_t deadline = start;
  std::uint64_t made = 0, failed = 0;
  while (stream_field(shared.last_ns) == 0 && now_ns() < give_up) {
    if (connect_and_close(from, to))
      ++made;
    else
      ++failed;
    deadline += period;
    sleep_until(deadline);
  }
  shared.stranger_connects = made;
  shared.stranger_given_up = failed;
  shared.stranger_seconds = double(now_ns() - start) / 1e9;
  if (made == 0 && failed > 0) {
    fail(shared, "stranger churn: no connection made");
    return 1;
  }
  return 0;
}

}  // namespace mirvo::bench
