#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "exact_io.h"
#include "mirvotransfer.h"
#include "readiness_wait.h"
#include "tcp_wind.h"
#include "trace.h"

namespace mirvo::socket {

int read_exact(int *slot, char *buf, int len, int *count, long timeout, int stop_fd) {
  if (count == nullptr || slot == nullptr) return TCP_ERR_ARGS;
  *count = 0;
  repair_tcp_wind();
  if (len < 0 || (buf == nullptr && len > 0)) return TCP_ERR_ARGS;

  Trace trace;
  int status = 0;
  do {
    const int ask = std::min(len - *count, chunk_limit());
    if (timeout != 0) {
      const Readiness readiness = wait_for(*slot, Direction::readable, timeout, stop_fd);
      if (readiness != Readiness::ready) {
        trace.flush();
        return readiness == Readiness::stopped ? kStopStatus : TCP_ERR_TIMEOUT;
      }
    }
    ssize_t got;
    do got = ::recv(*slot, buf + *count, static_cast<size_t>(ask), 0);
    while (got < 0 && errno == EINTR);
    trace.line("recv returns %d; len=%d\n", static_cast<int>(got), ask);
    // A peer that closes before the last byte ends the read, not a new round.
    if (got < 0 || (got == 0 && ask > 0)) {
      status = TCP_ERR_RECV;
      break;
    }
    *count += static_cast<int>(got);
  } while (*count < len);

  trace.line("TcpRead returns len=%d\n", *count);
  trace.dump(buf, *count);
  trace.flush();
  return status;
}

}  // namespace mirvo::socket

extern "C" MIRVO_EXPORT int TcpRead(int *slot, char *buf, int len, int *count, long timeout) {
  return mirvo::socket::read_exact(slot, buf, len, count, timeout, -1);
}
