#include "fake_producer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace mirvo::test {

FakeProducer::FakeProducer(int port, Script script, const char *address)
    : FakeProducer(port, std::vector<Script>{std::move(script)}, address) {}

FakeProducer::FakeProducer(int port, std::vector<Script> scripts, const char *address,
                           Millis limit) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &where.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
      ::listen(listener_, 5) != 0)
    return;
  thread_ = std::thread([this, scripts = std::move(scripts), limit] {
    std::vector<std::thread> running;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running.size() < scripts.size() && !stop_ &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      running.emplace_back([fd, &script = scripts[running.size()]] {
        script(fd);
        ::close(fd);
      });
    }
    for (std::thread &thread : running) thread.join();
  });
}

FakeProducer::~FakeProducer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

FullBacklog::FullBacklog(int port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A backlog holds a handful; the first connect that does not complete
  // within a loopback round trip or two has met a full one.
  for (int i = 0; i < 64 && !full_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    clients_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0) continue;
    if (errno != EINPROGRESS) return;
    pollfd entry{fd, POLLOUT, 0};
    full_ = ::poll(&entry, 1, 300) == 0;
  }
}

FullBacklog::~FullBacklog() {
  for (const int fd : clients_) ::close(fd);
}

void trickle(int fd, const Bytes &bytes, std::size_t whole, Millis pace, Millis limit) {
  whole = std::min(whole, bytes.size());
  if (!send_bytes(fd, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(whole)))) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = whole; i < bytes.size() && std::chrono::steady_clock::now() < deadline;
       ++i) {
    // Sleeping in poll: a peer that closes ends the trickle at once.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(pace.count())) != 0) return;
    if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) return;
  }
}

bool answer_init(int fd) {
  auto command = receive_bytes(fd, 12);
  if (!command) return false;
  (*command)[0] = (*command)[1] = (*command)[2] = (*command)[3] = 0;
  return send_bytes(fd, *command);
}

}  // namespace mirvo::test
