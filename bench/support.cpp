/*
 * Provides the clock, pacing, CPU list, error and socket helpers that the benchmark programs
 * share. Times are monotonic nanoseconds, fit for differences but not as dates. The transfer
 * helpers move the full size or report failure, and the set-up helpers return a descriptor that
 * the caller must close, or -1.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench.h"

namespace mirvo::bench {

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// User plus system time of all threads of the process; child processes are not included.
double cpu_seconds_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A rate of 20000 per second gives a period of 50000 ns. A rate of 0 gives period 0, which next
// treats as unpaced.
Pacer::Pacer(double seconds, double rate)
    : end_(now_ns() + std::int64_t(seconds * 1e9)),
      period_(rate > 0 ? std::int64_t(1e9 / rate) : 0), deadline_(now_ns()) {}

bool Pacer::next(std::int64_t *start) {
  if (period_ == 0) {
    *start = now_ns();
    return *start < end_;
  }
  if (deadline_ >= end_) return false;
  const timespec due{time_t(deadline_ / 1000000000), long(deadline_ % 1000000000)};
  // The wake-up time is absolute, so a restart after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
  // Advances from the last deadline, not from now, so a late caller gets the next starts at once
  // until it has caught up.
  deadline_ += period_;
  *start = now_ns();
  return true;
}

// Expands "0-2,5" to 0, 1, 2, 5. Empty text is valid and gives an empty list; on failure the list
// may be partly filled.
bool parse_cpu_list(const std::string &text, std::vector<int> *cpus) {
  cpus->clear();
  const char *at = text.c_str();
  while (*at != '\0') {
    char *rest = nullptr;
    const long first = std::strtol(at, &rest, 10);
    long last = first;
    if (rest == at) return false;
    if (*rest == '-') {
      at = rest + 1;
      last = std::strtol(at, &rest, 10);
      if (rest == at) return false;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) cpus->push_back(int(cpu));
    if (*rest == ',')
      ++rest;
    else if (*rest != '\0')
      return false;
    at = rest;
  }
  return true;
}

// The reverse: runs of consecutive numbers are joined, so 0, 1, 2, 5 gives "0-2,5".
std::string cpu_list_text(const std::vector<int> &cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

// Keeps the first error, since later ones are often just its consequences.
void fail(Shared &shared, const char *format, ...) {
  if (shared.error[0] != '\0') return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(shared.error, sizeof shared.error, format, args);
  va_end(args);
}

// Samples beyond the capacity are dropped, and times above about 4.29 s are capped to fit 32 bits.
void record(Shared &shared, std::int64_t ns) {
  if (shared.sample_count < shared.sample_capacity)
    shared.samples[shared.sample_count++] = ns > 0xffffffff ? 0xffffffffu : std::uint32_t(ns);
}

void set_buffers(int fd, int size) {
  if (size <= 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Linux reports twice the size that was set. A failed query gives 0.
static int int_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, SOL_SOCKET, option, &value, &length);
  return value;
}

int sndbuf_of(int fd) { return int_option(fd, SO_SNDBUF); }
int rcvbuf_of(int fd) { return int_option(fd, SO_RCVBUF); }

int listen_loopback(int buffer, int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before listen, because accepted sockets inherit the sizes and TCP fixes its window scale
  // during the handshake.
  set_buffers(fd, buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so bind picks a free one and getsockname reads it back.
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 5) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(int port, int buffer, double patience_s) {
  const std::int64_t deadline = now_ns() + std::int64_t(patience_s * 1e9);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_buffers(fd, buffer);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    // Refused means the peer is not listening yet; each retry uses a new socket.
    if ((error != ECONNREFUSED && error != EINTR) || now_ns() > deadline) return -1;
    usleep(5000);
  }
}

bool send_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE and end the process.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= std::size_t(sent);
  }
  return true;
}

bool recv_all(int fd, char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the peer closed early, a failure even if part of the data arrived.
    if (got <= 0) return false;
    data += got;
    size -= std::size_t(got);
  }
  return true;
}

// The kernel can leave this mode by itself, so it has to be set again after receiving.
void quick_ack(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace mirvo::bench
