/*
 * Moves bytes over non-blocking TCP sockets under a deadline that a stop request can cut short.
 * Connecting, sending and reading share one pattern: try the system call first, and when it would
 * block, let wait_for poll the socket together with the stop and wake descriptors. Opening and
 * sending turn its answer into an Outcome with a text, while a read returns a bare enum that
 * read_exactly or another caller puts into words. The deadline is an absolute time, so retries and
 * partial transfers within one call share it.
 */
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

// Milliseconds for poll(2) until `deadline`: -1 for none, rounded up so that
// a wait never returns just before its deadline.
int poll_millis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, which makes poll a check without a wait. One too far off for
  // an int is cut to INT_MAX, and wait_for then polls again.
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string system_text(const char *what, const std::string &name, int error) {
  return std::string(what) + " " + name + ": " + std::strerror(error);
}

enum class Ready { yes, late, woken, stopped, failed };

// Waits for `events` on fd, for the wake descriptor (when there is one and
// `wakeable`) and for the stop descriptor; failed leaves errno set.
Ready wait_for(int fd, short events, const Wait &wait, bool wakeable) {
  const int wake_fd = wakeable ? wait.wake_fd : -1;
  for (;;) {
    // poll skips entries with a negative descriptor and leaves their revents at 0, so a missing
    // stop or wake descriptor needs no case of its own.
    pollfd entries[3] = {{fd, events, 0}, {wait.stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(entries, 3, poll_millis(wait.until));
    // The next round works out the time left afresh, so signals do not stretch the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Ready::failed;
    // Stop is tested before wake, and both before the socket: a stop wins even when data is ready
    // too.
    if ((entries[1].revents & POLLIN) != 0) return Ready::stopped;
    if ((entries[2].revents & POLLIN) != 0) return Ready::woken;
    // POLLERR and POLLHUP on the socket count as ready as well; the caller's next system call then
    // brings out the actual error.
    if (ready > 0) return Ready::yes;
    if (Clock::now() >= wait.until) return Ready::late;
  }
}

}  // namespace

Wait Wait::within(int timeout_ms, int stop_fd) {
  Wait wait;
  wait.limit_ms = timeout_ms;
  // With 0 or less, `until` keeps its maximum, which poll_millis turns into an endless wait.
  if (timeout_ms > 0) wait.until = Clock::now() + milliseconds(timeout_ms);
  wait.stop_fd = stop_fd;
  return wait;
}

std::string seconds_text(int ms) {
  char text[32];
  // Whole tenths get one decimal; other values get the digits they need: 1250 % 100 is 50, so 1250
  // gives "1.25 s".
  std::snprintf(text, sizeof text, ms % 100 == 0 ? "%.1f s" : "%g s", ms / 1000.0);
  return text;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Connection::Connection(Connection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), quick_ack_(other.quick_ack_),
      name_(std::move(other.name_)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten. The test above keeps a
    // self-move from closing its own socket.
    close();
    fd_ = std::exchange(other.fd_, -1);
    quick_ack_ = other.quick_ack_;
    name_ = std::move(other.name_);
  }
  return *this;
}

void Connection::close() {
  // May be called repeatedly, as the destructor does after an explicit close. The name stays for
  // later texts.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  quick_ack_ = false;
}

Outcome Connection::open(Connection &out, const sockaddr_in &to, const in_addr *from,
                         int receive_buffer, const Wait &wait, std::string name) {
  // Everything is built in a local object: an early return closes the socket through its
  // destructor and leaves `out` as it was.
  Connection connection;
  connection.name_ = std::move(name);
  // A non-blocking socket makes connect return at once with EINPROGRESS, so that wait_for, not the
  // kernel's own time-out, bounds the attempt.
  connection.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (connection.fd_ < 0)
    return failure(MIRVO_RX_ERR_SYSTEM, system_text("cannot connect to", connection.name_, errno));
  const int fd = connection.fd_;
  // Has to come before connect, because TCP settles its window scaling in the handshake. The
  // result is ignored: a refused size does not prevent the connection.
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from != nullptr) {
    // The port stays 0, so the kernel picks a free one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *from;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
      return failure(MIRVO_RX_ERR_SYSTEM,
                     system_text("cannot bind the connection to", connection.name_, errno));
  }
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) error = errno;
  // After EINTR the kernel goes on connecting in the background, so it is awaited like
  // EINPROGRESS; a second connect would only report EALREADY.
  if (error == EINPROGRESS || error == EINTR) {
    const Ready ready = wait_for(fd, POLLOUT, wait, false);
    if (ready == Ready::late)
      return failure(MIRVO_RX_ERR_TIMEOUT, "cannot connect to " + connection.name_ +
                                               ": no answer within " + seconds_text(wait.limit_ms));
    if (ready == Ready::stopped)
      return failure(MIRVO_RX_ERR_STOPPED, "stopped while connecting to " + connection.name_);
    // A writable socket only means that the attempt is over. SO_ERROR tells how: it replaces
    // EINPROGRESS in `error` with 0 for a connection made, or with a cause such as ECONNREFUSED.
    socklen_t size = sizeof error;
    if (ready == Ready::failed) {
      error = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = errno;
    }
  }
  if (error == ECONNREFUSED)
    return failure(MIRVO_RX_ERR_REFUSED, system_text("cannot connect to", connection.name_, error));
  if (error != 0)
    return failure(MIRVO_RX_ERR_SYSTEM, system_text("cannot connect to", connection.name_, error));
  // The move closes any connection `out` held before.
  out = std::move(connection);
  return success();
}

// Sends first and polls only when the socket buffer is full. A failure may come after part of the
// data has gone out, and the caller is not told how much, so the connection can't be used for
// further commands after it.
Outcome Connection::send_all(const void *data, std::size_t size, const Wait &wait,
                             const char *what) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < size) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it, send fails with EPIPE.
    const ssize_t sent = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN)
      return failure(MIRVO_RX_ERR_SYSTEM, std::string("cannot send ") + what + " to " + name_ +
                                              ": " + std::strerror(errno));
    const Ready ready = wait_for(fd_, POLLOUT, wait, false);
    if (ready == Ready::late)
      return failure(MIRVO_RX_ERR_TIMEOUT, "timed out after " + seconds_text(wait.limit_ms) +
                                               " sending " + what + " to " + name_);
    if (ready == Ready::stopped)
      return failure(MIRVO_RX_ERR_STOPPED,
                     std::string("stopped while sending ") + what + " to " + name_);
    if (ready == Ready::failed)
      return failure(MIRVO_RX_ERR_SYSTEM, std::string("cannot send ") + what + " to " + name_ +
                                              ": " + std::strerror(errno));
  }
  return success();
}

// Returns done without touching the socket when `got` has reached `least` already. `most` must not
// be below `least`: with no room left recv would return 0, which is taken for a close.
Connection::Read Connection::read(unsigned char *dst, std::size_t least, std::size_t most,
                                  std::size_t &got, const Wait &wait, std::string &why) {
  while (got < least) {
    const ssize_t n = ::recv(fd_, dst + got, most - got, MSG_DONTWAIT);
    if (n > 0) {
      if (quick_ack_) ack_quickly();
      got += static_cast<std::size_t>(n);
      continue;
    }
    // `got` keeps its count, so the caller can tell a close between messages from one inside a
    // message.
    if (n == 0) return Read::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      why = std::strerror(errno);
      return Read::failed;
    }
    // A producer that streams on never lets a read wait: look at the clock
    // and the stop request here too.
    switch (wait_for(fd_, POLLIN, wait, got == 0)) {
      case Ready::yes: break;
      case Ready::late: return Read::silent;
      case Ready::woken: return Read::woken;
      case Ready::stopped: return Read::stopped;
      case Ready::failed: why = std::strerror(errno); return Read::failed;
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
  // The wildcard address leaves the choice of the local address to the kernel when it is used for
  // a bind.
  if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size) != 0)
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  return local.sin_addr;
}

}  // namespace mirvo::rx

namespace mirvo::rx {

Outcome read_exactly(Connection &connection, unsigned char *dst, std::size_t size, const Wait &wait,
                     const std::string &what, const std::string &closed) {
  std::size_t got = 0;
  std::string why;
  // `least` and `most` are equal, so no byte beyond `size` is taken from the socket and a
  // following message stays whole.
  switch (connection.read(dst, size, size, got, wait, why)) {
    case Connection::Read::done: return success();
    case Connection::Read::closed:
      return failure(MIRVO_RX_ERR_TRUNCATED,
                     (closed.empty()
                          ? connection.name() + " closed the connection before sending " + what
                          : closed) +
                         " (" + std::to_string(got) + " of " + std::to_string(size) + " bytes)");
    case Connection::Read::silent:
      if (got > 0)
        return failure(MIRVO_RX_ERR_TIMEOUT, connection.name() + " sent " + std::to_string(got) +
                                                 " of " + std::to_string(size) + " bytes of " +
                                                 what + " in " + seconds_text(wait.limit_ms));
      return failure(MIRVO_RX_ERR_TIMEOUT, "timed out after " + seconds_text(wait.limit_ms) +
                                               " waiting for " + what + " from " +
                                               connection.name());
    case Connection::Read::stopped:
      return failure(MIRVO_RX_ERR_STOPPED,
                     "stopped while waiting for " + what + " from " + connection.name());
    // Woken can only come up when `wait` has a wake descriptor; `why` is filled for failed alone.
    case Connection::Read::woken:
    case Connection::Read::failed: break;
  }
  return failure(MIRVO_RX_ERR_SYSTEM, "connection to " + connection.name() +
                                          " failed while waiting for " + what + ": " + why);
}

bool Connection::hung_up() const {
  if (fd_ < 0) return true;
  // A time-out of 0 makes this a look at the present state. POLLHUP and POLLERR are reported
  // without being asked for; POLLRDHUP has to be requested.
  pollfd entry{fd_, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace mirvo::rx
