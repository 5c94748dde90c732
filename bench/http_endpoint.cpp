// mirvo-http-bench: /metrics latency of an HTTP endpoint on 127.0.0.1 while
// slow clients (one head byte a second) and idle connections are held open;
// clients whose connection the endpoint ends open a new one at once, as a
// stubborn client would. Prints one JSON line.
// Usage: mirvo-http-bench [--port P] [--slow N] [--idle M] [--idle-sources K]
//                         [--requests R] [--settle S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kHead =
    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

int port = 9464;

int open_from(const std::string &source, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Stubborn {
  std::string source;
  bool slow;
  int fd = -1;
  std::size_t sent = 0;
};

// Keeps every client connected until `done`; a slow one sends a byte a second.
void hold(std::vector<Stubborn> &clients, const std::atomic<bool> &done, std::uint64_t &reopened) {
  auto next_byte = Clock::now();
  while (!done) {
    std::vector<pollfd> fds;
    for (auto &c : clients) {
      if (c.fd < 0) {
        c.fd = open_from(c.source, false);
        c.sent = 0;
        ++reopened;
      }
      fds.push_back({c.fd, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(clients[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        ::close(clients[i].fd);
        clients[i].fd = -1;
      }
    }
    if (Clock::now() >= next_byte) {
      next_byte += std::chrono::seconds(1);
      for (auto &c : clients)
        if (c.slow && c.fd >= 0 && c.sent + 1 < std::strlen(kHead))
          if (::send(c.fd, kHead + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
    }
  }
  for (auto &c : clients)
    if (c.fd >= 0) ::close(c.fd);
}

// Milliseconds for a whole answer with status 200; -1 when none in 10 s.
double one_request() {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(10);
  // Non-blocking: a connection beyond a full backlog waits out SYN retries.
  const int fd = open_from("127.0.1.1", false);
  if (fd < 0) return -1;
  pollfd writable{fd, POLLOUT, 0};
  const bool connected = ::poll(&writable, 1, 10000) == 1 && (writable.revents & POLLOUT) != 0;
  std::string reply;
  if (connected && ::send(fd, kHead, std::strlen(kHead), MSG_NOSIGNAL) > 0) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0 && reply.rfind("HTTP/1.0 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return -1;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
  int slow = 50, idle = 2000, idle_sources = 1, requests = 100, settle = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--port")
      port = value;
    else if (name == "--slow")
      slow = value;
    else if (name == "--idle")
      idle = value;
    else if (name == "--idle-sources")
      idle_sources = std::max(1, value);
    else if (name == "--requests")
      requests = value;
    else if (name == "--settle")
      settle = value;
    else {
      std::fprintf(stderr, "mirvo-http-bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<Stubborn> clients;
  for (int i = 0; i < slow; ++i)
    clients.push_back({"127.0.3." + std::to_string(i % 250 + 1), true});
  for (int i = 0; i < idle; ++i) {
    const int s = i % idle_sources;
    clients.push_back(
        {"127.0.4" + std::to_string(s / 250) + "." + std::to_string(s % 250 + 1), false});
  }
  std::atomic<bool> done{false};
  std::uint64_t reopened = 0;
  std::thread holder([&] { hold(clients, done, reopened); });
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    const double ms = one_request();
    if (ms < 0)
      ++failed;
    else
      times.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  holder.join();
  std::sort(times.begin(), times.end());
  std::printf(
      "{\"slow\":%d,\"idle\":%d,\"idle_sources\":%d,\"requests\":%d,\"answered\":%zu,"
      "\"failed\":%d,\"p50_ms\":%.1f,\"p99_ms\":%.1f,\"max_ms\":%.1f,\"reconnects\":%llu}\n",
      slow, idle, idle_sources, requests, times.size(), failed, percentile(times, 0.5),
      percentile(times, 0.99), times.empty() ? -1.0 : times.back(),
      static_cast<unsigned long long>(reopened - clients.size()));
  return 0;
}
