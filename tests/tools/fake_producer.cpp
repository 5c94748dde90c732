#include "fake_producer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace mirvo::test {

FakeProducer::FakeProducer(int port, Script script, const char *address) {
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
  thread_ = std::thread([this, script = std::move(script)] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      script(fd);
      ::close(fd);
      return;
    }
  });
}

FakeProducer::~FakeProducer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

bool answer_init(int fd) {
  auto command = receive_bytes(fd, 12);
  if (!command) return false;
  (*command)[0] = (*command)[1] = (*command)[2] = (*command)[3] = 0;
  return send_bytes(fd, *command);
}

}  // namespace mirvo::test
