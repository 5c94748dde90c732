// mirvo-fan-in-raw: the raw TCP reference of bench/fan-in, and a stand-in
// producer for the receiver alone.
//
//   mirvo-fan-in-raw send --seconds S [--protocol]
//       listens on port 3001 of every address, takes one connection and sends
//       16384-byte messages with one blocking send each for S seconds, then
//       closes. With --protocol it first answers CMD_INIT and takes CMD_READ,
//       sends valid data messages and ends with the end-of-data message, as a
//       producer does, and answers address requests on port 3000 meanwhile.
//   mirvo-fan-in-raw receive [--epoll] HOST...
//       connects to port 3001 of every HOST and reads each until it closes:
//       one thread per connection, or with --epoll one thread for all. Prints
//       "bytes B seconds T cpu C": from the first byte to the last close, and
//       the process's user+system CPU seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "data_port.h"
#include "mirvotransfer.h"

namespace {

using namespace mirvo::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The producer's side of the address exchange on port 3000, for receivers
// (mirvod) that ask before each session: request, acknowledgement, record,
// confirmation, acknowledgement.
void serve_addresses(int listener, const std::atomic<bool> &done) {
  // 27182818 big-endian, command byte 0.
  const char acknowledgement[MIRVO_ADDRESS_MESSAGE_SIZE] = {0x01, char(0x9E), char(0xC6),
                                                            char(0xE2)};
  const char record[MIRVO_ADDRESS_SIZE] = "stand-in";
  while (!done.load()) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 100) != 1) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval patience{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char request[MIRVO_ADDRESS_MESSAGE_SIZE];
    (void)(recv_all(fd, request, sizeof request) &&
           send_all(fd, acknowledgement, sizeof acknowledgement) &&
           send_all(fd, record, sizeof record) && recv_all(fd, request, sizeof request) &&
           send_all(fd, acknowledgement, sizeof acknowledgement));
    close(fd);
  }
}

int listen_address_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(MIRVO_ADDRESS_PORT);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 5) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int send_for(double seconds, bool protocol) {
  std::atomic<bool> done{false};
  std::thread addresses;
  const int address_listener = protocol ? listen_address_port() : -1;
  if (protocol && address_listener < 0) {
    std::perror("mirvo-fan-in-raw: listen on port 3000");
    return 1;
  }
  if (protocol) addresses = std::thread([&] { serve_addresses(address_listener, done); });
  // The address server ends with this function, however it returns.
  struct Stop {
    std::atomic<bool> &done;
    std::thread &thread;
    int listener;
    ~Stop() {
      // A receiver asks again as soon as a session ends: it is answered for
      // a while, so that it sees the data port closed, not a reset exchange.
      if (thread.joinable()) std::this_thread::sleep_for(std::chrono::seconds(3));
      done = true;
      if (thread.joinable()) thread.join();
      if (listener >= 0) close(listener);
    }
  } stop{done, addresses, address_listener};
  const int listener = listen_data_port(0, true);
  if (listener < 0) {
    std::perror("mirvo-fan-in-raw: listen");
    return 1;
  }
  // A receiver that never comes must not keep the bench waiting.
  pollfd entry{listener, POLLIN, 0};
  const int fd =
      poll(&entry, 1, 60000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (fd < 0) {
    std::perror("mirvo-fan-in-raw: accept");
    return 1;
  }
  // Raw, the same bytes as a data message: the receiver only counts them.
  std::vector<char> message(MIRVO_MESSAGE_SIZE);
  fill_data_message(message.data());
  if (protocol && !take_commands(fd)) {
    std::fprintf(stderr, "mirvo-fan-in-raw: the command exchange failed\n");
    return 1;
  }
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  unsigned long long sent = 0;
  while (Clock::now() < end) {
    if (!send_all(fd, message.data(), message.size())) break;
    ++sent;
  }
  if (protocol) send_end_of_data(fd);
  // The bench holds the receiver's count against this one.
  std::fprintf(stderr, "mirvo-fan-in-raw: sent %llu messages\n", sent);
  shutdown(fd, SHUT_WR);
  // Wait for the reader to close, at most a few seconds.
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char drop[256];
  while (recv(fd, drop, sizeof drop, 0) > 0) {
  }
  close(fd);
  return 0;
}

int connect_to(const char *host) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(MIRVO_DATA_PORT);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return -1;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    close(fd);
    usleep(10000);
  }
  return -1;
}

struct Tally {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> first{0};  // steady-clock ticks of the first byte
  void note(std::size_t got) {
    if (bytes.fetch_add(got) == 0) first = Clock::now().time_since_epoch().count();
  }
};

void drain_one(int fd, Tally &tally) {
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t got = recv(fd, buffer.get(), kChunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    tally.note(std::size_t(got));
  }
  close(fd);
}

void drain_all_in_one_loop(const std::vector<int> &fds, Tally &tally) {
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  for (const int fd : fds) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  }
  auto buffer = std::make_unique<char[]>(kChunk);
  std::size_t open = fds.size();
  std::vector<epoll_event> ready(fds.size());
  while (open > 0) {
    const int n = epoll_wait(poller, ready.data(), int(ready.size()), 30000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[std::size_t(i)].data.fd;
      const ssize_t got = recv(fd, buffer.get(), kChunk, MSG_DONTWAIT);
      if (got > 0) {
        tally.note(std::size_t(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        --open;
      }
    }
  }
  close(poller);
}

int receive(const std::vector<const char *> &hosts, bool one_loop) {
  std::vector<int> fds;
  for (const char *host : hosts) {
    const int fd = connect_to(host);
    if (fd < 0) {
      std::fprintf(stderr, "mirvo-fan-in-raw: cannot connect to %s\n", host);
      return 1;
    }
    fds.push_back(fd);
  }
  Tally tally;
  const double cpu_start = cpu_seconds_self();
  if (one_loop) {
    drain_all_in_one_loop(fds, tally);
  } else {
    std::vector<std::thread> threads;
    for (const int fd : fds) threads.emplace_back([fd, &tally] { drain_one(fd, tally); });
    for (auto &thread : threads) thread.join();
  }
  const auto last = Clock::now();
  const Clock::time_point first{Clock::duration(tally.first.load())};
  std::printf("bytes %llu seconds %.3f cpu %.3f\n",
              static_cast<unsigned long long>(tally.bytes.load()), seconds_between(first, last),
              cpu_seconds_self() - cpu_start);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: mirvo-fan-in-raw send --seconds S [--protocol]\n"
                       "       mirvo-fan-in-raw receive [--epoll] HOST...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "send") {
    double seconds = 0;
    bool protocol = false;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--seconds" && i + 1 < argc)
        seconds = std::atof(argv[++i]);
      else if (arg == "--protocol")
        protocol = true;
      else
        return usage();
    }
    if (seconds <= 0 || seconds > 3600) return usage();
    return send_for(seconds, protocol);
  }
  if (mode == "receive") {
    bool one_loop = false;
    std::vector<const char *> hosts;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--epoll")
        one_loop = true;
      else
        hosts.push_back(argv[i]);
    }
    if (hosts.empty()) return usage();
    return receive(hosts, one_loop);
  }
  return usage();
}
