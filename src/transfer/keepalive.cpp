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

}  // namespace mirvo::transfer
