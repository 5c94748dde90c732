/*
 * Wraps a TCP socket so that waits on it end at a deadline. The socket is non-blocking:
 * connecting, sending and filling each try first, then poll in slices of at most 200 ms and look
 * again at their deadlines. Received bytes lie in one buffer between begin_ and end_; fill appends
 * at the end, data() shows the front and consume moves it forward. Callers therefore fill, read,
 * then consume.
 */
#include "connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "failure.h"
#include "stop_signal.h"

namespace mirvo::receive {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr milliseconds kSlice{200};  // how often a wait looks at the stop flag

// Rounds to the nearest millisecond: 0.0006 s becomes 1 ms, while anything under half a
// millisecond becomes 0.
milliseconds to_millis(double seconds) {
  return milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// The lower clamp matters because poll takes a negative time-out as "wait forever"; a deadline
// already past must give 0. The upper one limits a single wait to kSlice.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kSlice.count()));
}

sockaddr_in resolve(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the producer listens on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr)
    throw Failure("cannot resolve host '" + host +
                  "': " + (error != 0 ? ::gai_strerror(error) : "no address"));
  sockaddr_in address{};
  // The address is copied out because the list it lies in is freed next. Only the first result is
  // used, and the port is set by hand since no service was passed to the lookup.
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// One connection attempt: the connected descriptor, or -1 with errno set.
int try_connect(const sockaddr_in &address, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    error = errno;
    // An interrupted connect goes on in the background just like one in progress, so both wait for
    // the socket to become writable. SO_ERROR then replaces `error`: 0 ends the loop as connected,
    // another code as failed.
    while (error == EINPROGRESS || error == EINTR) {
      if (Clock::now() >= deadline) {
        error = ETIMEDOUT;
        break;
      }
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, millis_until(deadline)) == 1) {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
  }
  if (error == 0) return fd;
  ::close(fd);
  // close may overwrite errno, and open chooses between retrying and failing by it.
  errno = error;
  return -1;
}

}  // namespace

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

Connection Connection::open(const std::string &host, int port, double timeout, double wait) {
  const auto address = resolve(host, port);
  const std::string name = host + ":" + std::to_string(port);
  const auto retry_until = Clock::now() + to_millis(wait);
  // Only a refused connection is tried again, about every 100 ms until the retry time is over; a
  // time-out or other error fails at once. Even with a wait of 0 one attempt is made.
  for (;;) {
    const int fd = try_connect(address, Clock::now() + to_millis(timeout));
    if (fd >= 0) return Connection(fd, name, timeout);
    const int error = errno;
    if (error == ETIMEDOUT)
      throw Failure("cannot connect to " + name + ": no answer within " + seconds_text(timeout));
    if (error == ECONNREFUSED && Clock::now() >= retry_until)
      throw Refused("cannot connect to " + name + ": " + std::strerror(error) +
                    " (is a producer running?)");
    if (error != ECONNREFUSED)
      throw Failure("cannot connect to " + name + ": " + std::strerror(error));
    if (tools::stop_requested()) throw Failure("interrupted");
    std::this_thread::sleep_for(milliseconds(100));
  }
}

Connection::Connection(int fd, std::string name, double timeout)
    : fd_(fd), name_(std::move(name)), timeout_seconds_(timeout), timeout_(to_millis(timeout)),
      buffer_(kBufferSize) {}

// The source gives up its descriptor, so its destructor closes nothing. Both offsets stay valid
// because the vector's storage moves along with them.
Connection::Connection(Connection &&other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), timeout_seconds_(other.timeout_seconds_),
      timeout_(other.timeout_), buffer_(std::move(other.buffer_)), begin_(other.begin_),
      end_(other.end_), quick_ack_(other.quick_ack_) {
  other.fd_ = -1;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// The deadline limits silence, not the whole transfer: each part the socket accepts starts it
// anew. MSG_NOSIGNAL turns a send to a closed peer into an error, and so a Failure, instead of a
// SIGPIPE.
void Connection::send_all(const unsigned char *data, std::size_t size, const std::string &what) {
  auto deadline = Clock::now() + timeout_;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t sent = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      deadline = Clock::now() + timeout_;
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR)
      throw Failure("cannot send " + what + " to " + name_ + ": " + std::strerror(errno));
    if (Clock::now() >= deadline)
      throw Failure("timed out after " + seconds_text(timeout_seconds_) + " sending " + what +
                    " to " + name_);
    pollfd entry{fd_, POLLOUT, 0};
    ::poll(&entry, 1, millis_until(deadline));
  }
}

void Connection::ack_quickly() {
  quick_ack_ = true;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Returns ready without touching the socket if enough is buffered already. After closed or
// stopped, the bytes that did arrive stay buffered, so a later call carries on from them.
Connection::Fill Connection::fill(std::size_t size, const std::string &what,
                                  Clock::time_point until, bool interruptible) {
  if (size > buffer_.size()) throw Failure("internal: read of " + std::to_string(size) + " bytes");
  // Unread bytes move to the front only when the request would run past the end: with begin_ at
  // 262000, 1000 bytes do not fit in 262144. Pointers taken from data() before this are stale
  // afterwards.
  if (begin_ + size > buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto silence_until = Clock::now() + timeout_;
  while (end_ - begin_ < size) {
    // May read more than was asked for; the surplus serves later calls. The checks above leave
    // room for at least one byte, so a result of 0 means a closed peer and not a full buffer.
    const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (got > 0) {
      if (quick_ack_) ack_quickly();
      end_ += static_cast<std::size_t>(got);
      silence_until = Clock::now() + timeout_;
      continue;
    }
    if (got == 0) return Fill::closed;
    if (errno != EAGAIN && errno != EINTR)
      throw Failure("connection to " + name_ + " failed while waiting for " + what + ": " +
                    std::strerror(errno));
    // Reached only when the socket had nothing to read. It comes before the silence check, so if
    // both times have passed the caller gets stopped and no exception.
    if ((interruptible && tools::stop_requested()) || Clock::now() >= until) return Fill::stopped;
    if (Clock::now() >= silence_until)
      throw Failure("timed out after " + seconds_text(timeout_seconds_) + " waiting for " + what +
                    " from " + name_);
    pollfd entry{fd_, POLLIN, 0};
    ::poll(&entry, 1, millis_until(std::min(until, silence_until)));
  }
  return Fill::ready;
}

}  // namespace mirvo::receive
