#include "connection.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace mirvo::rx {
namespace {

using std::chrono::milliseconds;

Clock::time_point silence_end(int silence_ms) {
  return silence_ms > 0 ? Clock::now() + milliseconds(silence_ms) : Clock::time_point::max();
}

// Milliseconds for poll(2) until `deadline`: -1 for none, rounded up so that
// a wait never returns just before its deadline.
int poll_millis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string system_text(const char *what, const std::string &name, int error) {
  return std::string(what) + " " + name + ": " + std::strerror(error);
}

// Waits for `events` on fd (and for the wake descriptor to turn readable,
// when there is one). 1: fd is ready, 0: the deadline passed, 2: woken,
// -1: poll failed with errno set.
int wait_for(int fd, short events, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(entries, wake_fd >= 0 ? 2 : 1, poll_millis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (wake_fd >= 0 && (entries[1].revents & POLLIN) != 0) return 2;
    if (ready > 0) return 1;
    if (Clock::now() >= deadline) return 0;
  }
}

}  // namespace

std::string seconds_text(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

Connection::Connection(Connection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), quick_ack_(other.quick_ack_),
      name_(std::move(other.name_)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    quick_ack_ = other.quick_ack_;
    name_ = std::move(other.name_);
  }
  return *this;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  quick_ack_ = false;
}

Outcome Connection::open(Connection &out, const sockaddr_in &to, const in_addr *from,
                         int receive_buffer, int timeout_ms, std::string name) {
  Connection connection;
  connection.name_ = std::move(name);
  connection.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (connection.fd_ < 0)
    return failure(MIRVO_RX_ERR_SYSTEM, system_text("cannot connect to", connection.name_, errno));
  const int fd = connection.fd_;
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *from;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
      return failure(MIRVO_RX_ERR_SYSTEM,
                     system_text("cannot bind the connection to", connection.name_, errno));
  }
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) error = errno;
  if (error == EINPROGRESS || error == EINTR) {
    const int ready = wait_for(fd, POLLOUT, -1, silence_end(timeout_ms));
    if (ready == 0)
      return failure(MIRVO_RX_ERR_TIMEOUT, "cannot connect to " + connection.name_ +
                                               ": no answer within " + seconds_text(timeout_ms));
    socklen_t size = sizeof error;
    if (ready < 0) {
      error = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = errno;
    }
  }
  if (error == ECONNREFUSED)
    return failure(MIRVO_RX_ERR_REFUSED, system_text("cannot connect to", connection.name_, error));
  if (error != 0)
    return failure(MIRVO_RX_ERR_SYSTEM, system_text("cannot connect to", connection.name_, error));
  out = std::move(connection);
  return success();
}

Outcome Connection::send_all(const void *data, std::size_t size, int timeout_ms, const char *what) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  auto deadline = silence_end(timeout_ms);
  while (done < size) {
    const ssize_t sent = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      deadline = silence_end(timeout_ms);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN)
      return failure(MIRVO_RX_ERR_SYSTEM, std::string("cannot send ") + what + " to " + name_ +
                                              ": " + std::strerror(errno));
    const int ready = wait_for(fd_, POLLOUT, -1, deadline);
    if (ready == 0)
      return failure(MIRVO_RX_ERR_TIMEOUT, "timed out after " + seconds_text(timeout_ms) +
                                               " sending " + what + " to " + name_);
    if (ready < 0)
      return failure(MIRVO_RX_ERR_SYSTEM, std::string("cannot send ") + what + " to " + name_ +
                                              ": " + std::strerror(errno));
  }
  return success();
}

Connection::Read Connection::read(unsigned char *dst, std::size_t least, std::size_t most,
                                  std::size_t &got, const Wait &wait, std::string &why) {
  auto silence = silence_end(wait.silence_ms);
  while (got < least) {
    const ssize_t n = ::recv(fd_, dst + got, most - got, MSG_DONTWAIT);
    if (n > 0) {
      if (quick_ack_) ack_quickly();
      got += static_cast<std::size_t>(n);
      silence = silence_end(wait.silence_ms);
      continue;
    }
    if (n == 0) return Read::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      why = std::strerror(errno);
      return Read::failed;
    }
    const auto deadline = std::min(silence, wait.until);
    const int ready = wait_for(fd_, POLLIN, got == 0 ? wait.wake_fd : -1, deadline);
    if (ready == 0) return Read::silent;
    if (ready == 2) return Read::woken;
    if (ready < 0) {
      why = std::strerror(errno);
      return Read::failed;
    }
  }
  return Read::done;
}

void Connection::ack_quickly() {
  quick_ack_ = true;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

in_addr Connection::local_address() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size) != 0)
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  return local.sin_addr;
}

}  // namespace mirvo::rx

namespace mirvo::rx {

Outcome read_exactly(Connection &connection, unsigned char *dst, std::size_t size, int timeout_ms,
                     const std::string &what, const std::string &closed) {
  std::size_t got = 0;
  std::string why;
  switch (connection.read(dst, size, size, got, Wait{timeout_ms}, why)) {
    case Connection::Read::done: return success();
    case Connection::Read::closed:
      return failure(MIRVO_RX_ERR_TRUNCATED,
                     (closed.empty()
                          ? connection.name() + " closed the connection before sending " + what
                          : closed) +
                         " (" + std::to_string(got) + " of " + std::to_string(size) + " bytes)");
    case Connection::Read::silent:
      return failure(MIRVO_RX_ERR_TIMEOUT, "timed out after " + seconds_text(timeout_ms) +
                                               " waiting for " + what + " from " +
                                               connection.name());
    case Connection::Read::woken:
    case Connection::Read::failed: break;
  }
  return failure(MIRVO_RX_ERR_SYSTEM, "connection to " + connection.name() +
                                          " failed while waiting for " + what + ": " + why);
}

}  // namespace mirvo::rx
