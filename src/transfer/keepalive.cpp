#include "keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace mirvo::transfer {
namespace {

// 5 s of silence, then a probe a second: a dead peer ends the session about
// 10 s after the last traffic, well inside a server's usual reconnect time.
constexpr int kIdleSeconds = 5;
constexpr int kProbeIntervalSeconds = 1;
constexpr int kProbeCount = 5;
// A block sent just before the peer vanished is never acknowledged, and
// keepalive does not probe while it is outstanding.
constexpr unsigned kIdleUserTimeoutMs = 1000 * (kIdleSeconds + kProbeIntervalSeconds * kProbeCount);

}  // namespace

int enable_keepalive(int socket) {
  const struct {
    int level, name, value;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                 {IPPROTO_TCP, TCP_KEEPIDLE, kIdleSeconds},
                 {IPPROTO_TCP, TCP_KEEPINTVL, kProbeIntervalSeconds},
                 {IPPROTO_TCP, TCP_KEEPCNT, kProbeCount}};
  for (const auto &option : options)
    if (::setsockopt(socket, option.level, option.name, &option.value, sizeof option.value) != 0)
      return errno;
  return 0;
}

int limit_unacknowledged(int socket, bool idle) {
  const unsigned timeout_ms = idle ? kIdleUserTimeoutMs : 0;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms) != 0)
    return errno;
  return 0;
}

}  // namespace mirvo::transfer
