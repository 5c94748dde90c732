#include "peer.h"

#include "wire_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace mirvo::test {

std::string hex(const Bytes &bytes) {
  std::string text;
  char buffer[4];
  for (auto byte : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x ", byte);
    text += buffer;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

Bytes command(std::uint8_t code, std::uint8_t tail) {
  Bytes bytes(12, tail);
  bytes[0] = bytes[1] = bytes[2] = 0;
  bytes[3] = code;
  return bytes;
}

std::optional<Peer> Peer::connect(int port, Millis limit, const char *address,
                                  const char *bind_address) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (bind_address != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = ::inet_addr(bind_address);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return std::nullopt;
      }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = ::inet_addr(address);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0) return Peer(fd);
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (limit > 0ms)
        report_expired("server",
                       std::string("a listener on ") + address + ":" + std::to_string(port), limit);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Peer::Peer(Peer &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Peer &Peer::operator=(Peer &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Peer::~Peer() { close(); }

bool send_bytes(int fd, const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Bytes> receive_bytes(int fd, std::size_t size, Millis limit) {
  Bytes bytes(size);
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto short_of = [&] {
    return std::to_string(size) + " bytes (" + std::to_string(done) + " arrived)";
  };
  while (done < size) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
      report_expired("server", short_of(), limit);
      return std::nullopt;
    }
    const ssize_t got = ::recv(fd, bytes.data() + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "server: the connection ended while waiting for %s\n",
                   short_of().c_str());
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

bool Peer::send(const Bytes &bytes) { return send_bytes(fd_, bytes); }

std::optional<Bytes> Peer::read(std::size_t n, Millis limit) {
  return receive_bytes(fd_, n, limit);
}

bool Peer::closed_by_library(Millis limit, Bytes *extra) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    pollfd entry{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
      report_expired("server", "the library to close the connection", limit);
      return false;
    }
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    if (extra != nullptr) extra->insert(extra->end(), buffer, buffer + got);
  }
}

bool Peer::silent_for(Millis quiet) {
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(quiet.count())) == 0;
}

void Peer::hold_back() {
  const int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void Peer::let_go() {
  const int size = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void Peer::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Peer::reset() {
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close();
}

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Bytes address_message(std::uint8_t code, std::uint8_t fill) {
  Bytes bytes(wire::kAddressMessageSize, fill);
  bytes[15] = code;
  return bytes;
}

std::optional<Bytes> fetch_address(Millis limit, const char *address, const char *from) {
  auto peer = Peer::connect(wire::kAddressPort, limit, address, from);
  if (!peer || !peer->send(address_message(0x10))) return std::nullopt;
  if (!peer->read(wire::kAddressMessageSize, limit)) return std::nullopt;
  auto record = peer->read(wire::kAddressSize, limit);
  if (!record || !peer->send(address_message(0x02))) return std::nullopt;
  if (!peer->read(wire::kAddressMessageSize, limit)) return std::nullopt;
  return record;
}

std::optional<Peer> start_streaming(Millis limit, const char *address) {
  auto peer = Peer::connect(3001, limit, address);
  if (!peer || !peer->send(command(1))) return std::nullopt;
  auto reply = peer->read(12, limit);
  if (!reply || (*reply)[0] != 0 || (*reply)[3] != 0) return std::nullopt;
  if (!peer->send(command(2))) return std::nullopt;
  return peer;
}

std::optional<Bytes> say_bye(std::uint8_t code, Millis limit, const char *address) {
  auto peer = Peer::connect(3001, limit, address);
  if (!peer || !peer->send(command(code))) return std::nullopt;
  return peer->read(12, limit);
}

}  // namespace mirvo::test
