#pragma once

// The workers behind TcpRead and TcpWrite, for the library's own threads
// that must give up a transfer as soon as they are told to stop.
namespace mirvo::socket {

// Returned instead of a TCP_ERR_* code when stop_fd became readable during a
// readiness wait.
constexpr int kStopStatus = -1;

// As TcpRead and TcpWrite, with every readiness wait also watching stop_fd
// (-1: nothing to watch). A time-out of 0 makes no wait, so nothing is watched.
int read_exact(int *slot, char *buf, int len, int *count, long timeout, int stop_fd);
int write_exact(int *slot, const char *buf, int len, int *count, long timeout, int stop_fd);

// Returned by write_at_once when the socket took only *count bytes.
constexpr int kWouldBlock = -2;

// A TcpWrite split in two, for a caller that must not wait: write_at_once
// traces the request as TcpWrite does and sends what the socket takes at
// once (0: all of it); write_rest sends the rest from *count on, as
// write_exact would have, without tracing the request again.
int write_at_once(int *slot, const char *buf, int len, int *count);
int write_rest(int *slot, const char *buf, int len, int *count, long timeout, int stop_fd);

}  // namespace mirvo::socket
