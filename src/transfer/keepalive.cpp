#include "keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace mirvo::transfer {
namespace {

// 5 s of silence, then a probe a second: a dead peer ends the session about
// 10 s after the last traffic, well inside a server's usual reconnect time.
constexpr int idle_seconds = 5;
constexpr int probe_interval_seconds = 1;
constexpr int probe_count = 5;
// A block sent just before the peer vanished is never acknowledged, and
// keepalive does not probe while it is outstanding.
constexpr unsigned idle_user_timeout_ms =
    1000 * (idle_seconds + probe_interval_seconds * probe_count);

}  // namespace

int enable_keepalive(int socket) {
  const struct {
    int level, name, value;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                 {IPPROTO_TCP, TCP_KEEPIDLE, idle_seconds},
                 {IPPROTO_TCP, TCP_KEEPINTVL, probe_interval_seconds},
                 {IPPROTO_TCP, TCP_KEEPCNT, probe_count}};
  for (const auto &option : options)
    if (::setsockopt(socket, option.level, option.name, &option.value, sizeof option.value) != 0)
      return errno;
  return 0;
}

int limit_unacknowledged(int socket, bool idle) {
  const unsigned timeout_ms = idle ? idle_user_timeout_ms : 0;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms) != 0)
    return errno;
  return 0;
}

}  // namespace mirvo::transfer
