#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "mirvotransfer.h"
#include "readiness_wait.h"
#include "tcp_wind.h"
#include "trace.h"

using namespace mirvo::socket;

extern "C" MIRVO_EXPORT int TcpWrite(int *slot, const char *buf, int len, int *count, long timeout) {
  if (count == nullptr || slot == nullptr) return TCP_ERR_ARGS;
  *count = 0;
  repair_tcp_wind();
  if (len < 0 || (buf == nullptr && len > 0)) return TCP_ERR_ARGS;

  Trace trace;
  trace.line("TcpWrite requests len=%d\n", len);
  trace.dump(buf, len);
  trace.flush();

  do {
    const int size = std::min(len - *count, chunk_limit());
    if (timeout != 0 && !wait_ready(*slot, Direction::writable, timeout)) return TCP_ERR_TIMEOUT;
    const ssize_t sent = ::send(*slot, buf + *count, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      trace.line("TcpWrite() : send() returns %d with errno=%d\n", static_cast<int>(sent), error);
      trace.flush();
      if (error == EAGAIN) continue;
      return TCP_ERR_SEND;
    }
    *count += static_cast<int>(sent);
  } while (*count < len);
  return 0;
}
