/*
 * Sends a buffer over a TCP socket in chunks and keeps *count at the bytes the kernel has taken,
 * also when the transfer fails or stops midway. TcpWrite and write_exact check and trace the
 * request, then run the send_all loop to the end. write_at_once runs its own loop that never
 * waits; after kWouldBlock its caller hands the same buf, len and count to write_rest, which
 * resumes in send_all.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "exact_io.h"
#include "mirvotransfer.h"
#include "readiness_wait.h"
#include "tcp_wind.h"
#include "trace.h"

namespace mirvo::socket {
namespace {

// *count is cleared and TcpWind repaired before len and buf are judged, so a refused request still
// reports 0 bytes. A null buf passes when len is 0.
bool trace_request(Trace &trace, int *slot, const char *buf, int len, int *count) {
  if (count == nullptr || slot == nullptr) return false;
  *count = 0;
  repair_tcp_wind();
  if (len < 0 || (buf == nullptr && len > 0)) return false;
  trace.line("TcpWrite requests len=%d\n", len);
  trace.dump(buf, len);
  trace.flush();
  return true;
}

void trace_failure(Trace &trace, ssize_t sent, int error) {
  trace.line("TcpWrite() : send() returns %d with errno=%d\n", static_cast<int>(sent), error);
  trace.flush();
}

// Sends buf from *count to len.
int send_all(Trace &trace, int *slot, const char *buf, int len, int *count, long timeout,
             int stop_fd) {
  // The readiness wait refuses a negative time-out, at the first chunk.
  if (timeout < 0) return TCP_ERR_TIMEOUT;
  // With a time-out the send is tried first and the wait made only when the
  // socket is full: one system call per chunk while there is room. An EAGAIN
  // right after a wait is traced and the chunk tried again.
  const int flags = MSG_NOSIGNAL | (timeout != 0 ? MSG_DONTWAIT : 0);
  // Set between a successful wait and the next send, to tell a full socket from an EAGAIN that
  // follows readiness.
  bool waited = false;
  do {
    // The limit is read again for every chunk, as TcpWind may change meanwhile. With 16384, a len
    // of 40000 goes as 16384, 16384 and 7232 if the socket takes each chunk whole.
    const int size = std::min(len - *count, chunk_limit());
    const ssize_t sent = ::send(*slot, buf + *count, static_cast<size_t>(size), flags);
    if (sent < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN && timeout != 0 && !waited) {
        // Each wait gets the full time-out, so it bounds one stall and not the whole transfer.
        const Readiness readiness = wait_for(*slot, Direction::writable, timeout, stop_fd);
        if (readiness == Readiness::stopped) return kStopStatus;
        if (readiness != Readiness::ready) return TCP_ERR_TIMEOUT;
        waited = true;
        continue;
      }
      trace_failure(trace, sent, error);
      if (error == EAGAIN) {
        // Makes the next EAGAIN wait again instead of spinning on send.
        waited = false;
        continue;
      }
      return TCP_ERR_SEND;
    }
    waited = false;
    *count += static_cast<int>(sent);
  } while (*count < len);
  return 0;
}

}  // namespace

int write_exact(int *slot, const char *buf, int len, int *count, long timeout, int stop_fd) {
  Trace trace;
  if (!trace_request(trace, slot, buf, len, count)) return TCP_ERR_ARGS;
  return send_all(trace, slot, buf, len, count, timeout, stop_fd);
}

int write_at_once(int *slot, const char *buf, int len, int *count) {
  Trace trace;
  if (!trace_request(trace, slot, buf, len, count)) return TCP_ERR_ARGS;
  do {
    const int size = std::min(len - *count, chunk_limit());
    const ssize_t sent =
        ::send(*slot, buf + *count, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN) return kWouldBlock;
      trace_failure(trace, sent, error);
      return TCP_ERR_SEND;
    }
    *count += static_cast<int>(sent);
  } while (*count < len);
  return 0;
}

int write_rest(int *slot, const char *buf, int len, int *count, long timeout, int stop_fd) {
  // A count equal to len is refused too: there is a rest only after kWouldBlock, not after a
  // return of 0.
  if (count == nullptr || slot == nullptr || *count < 0 || *count >= len) return TCP_ERR_ARGS;
  Trace trace;
  return send_all(trace, slot, buf, len, count, timeout, stop_fd);
}

}  // namespace mirvo::socket

extern "C" MIRVO_EXPORT int TcpWrite(int *slot, const char *buf, int len, int *count,
                                     long timeout) {
  return mirvo::socket::write_exact(slot, buf, len, count, timeout, -1);
}
