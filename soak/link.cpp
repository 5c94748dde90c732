/*
 * Carries the server side's TCP traffic on loopback under a deadline. Sends and reads try the
 * socket call without blocking first, and go to poll for the rest of the time only when the kernel
 * has no bytes or no room. A Link owns one descriptor, with -1 for none, so moving, closing and
 * destroying it never close a descriptor twice.
 */
#include "link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace mirvo::soak {
namespace {

// Clamped at 0 because poll takes a negative time as "wait for ever". Less than a millisecond left
// also gives 0, which makes poll look once and return.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each turn, so signals that interrupt poll do not lengthen
  // the wait.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the call itself report the error
  }
}

}  // namespace

// Each attempt uses a new socket, made again after a refusal and a 5 ms pause. The deadline is
// looked at after a failed attempt, so even a limit of 0 tries once.
std::optional<Link> Link::connect(int port, Millis limit, int receive_buffer) {
  const auto deadline = Clock::now() + limit;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
      return Link(fd);
    // Kept before the close below, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error != ECONNREFUSED || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

Link::Link(Link &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Link &Link::operator=(Link &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Link::~Link() { close(); }

// On false a part of the data may already be sent, and the caller does not learn how much.
bool Link::send_all(const void *data, std::size_t size, Millis limit) {
  const auto deadline = Clock::now() + limit;
  const auto *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The limit covers the whole read, not each piece of it. A size of 0 gives ok without touching the
// socket.
ReadResult Link::read_exact(void *data, std::size_t size, Millis limit, std::size_t *count) {
  const auto deadline = Clock::now() + limit;
  auto *bytes = static_cast<char *>(data);
  std::size_t done = 0;
  ReadResult result = ReadResult::ok;
  while (done < size) {
    // Try first: on a busy stream the bytes are usually there already.
    const ssize_t got = ::recv(fd_, bytes + done, size - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      result = ReadResult::end_of_stream;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = errno == ECONNRESET ? ReadResult::reset : ReadResult::failed;
      break;
    }
    if (!wait_for(fd_, POLLIN, deadline)) {
      result = ReadResult::timed_out;
      break;
    }
  }
  if (count != nullptr) *count = done;
  return result;
}

void Link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Link::reset() {
  if (fd_ < 0) return;
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

}  // namespace mirvo::soak
