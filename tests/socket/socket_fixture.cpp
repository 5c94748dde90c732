/*
 * Gives the socket tests their connection and the raw tools to observe it from outside the tested
 * calls. Pair::open makes listener, client and accepted side in that order, and its destructor
 * closes whatever was opened. The raw send, receive and queue helpers bypass the library, so a
 * test can check one direction independently. stdout_of swaps descriptor 1 for the whole process
 * while its body runs.
 */
#include "socket_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "temp_file.h"

namespace mirvo::test {

std::string status_name(int status) {
  switch (status) {
    case 0: return "OK";
    case TCP_ERR_RESOLVE: return "TCP_ERR_RESOLVE";
    case TCP_ERR_SOCKET: return "TCP_ERR_SOCKET";
    case TCP_ERR_BIND: return "TCP_ERR_BIND";
    case TCP_ERR_LISTEN: return "TCP_ERR_LISTEN";
    case TCP_ERR_ACCEPT: return "TCP_ERR_ACCEPT";
    case TCP_ERR_CONNECT: return "TCP_ERR_CONNECT";
    case TCP_ERR_CLOSE: return "TCP_ERR_CLOSE";
    case TCP_ERR_RECV: return "TCP_ERR_RECV";
    case TCP_ERR_SEND: return "TCP_ERR_SEND";
    case TCP_ERR_TIMEOUT: return "TCP_ERR_TIMEOUT";
    case TCP_ERR_ARGS: return "TCP_ERR_ARGS";
    default: break;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", status);
  return text;
}

std::string stdout_of(const std::function<void()> &body) {
  const std::string path = temp_file("socket");
  const int file = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // The body does not run in this case, so the marker text makes the caller's comparison fail.
  if (file < 0) return "<no temp file>";
  // Text buffered earlier would otherwise end up in the file; the flush after the body likewise
  // keeps its output from reaching the restored descriptor.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(file, 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

Bytes counting(int n) {
  Bytes bytes(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

const char *chars(const Bytes &bytes) { return reinterpret_cast<const char *>(bytes.data()); }

bool send_raw(int fd, const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes recv_raw(int fd, std::size_t n, Millis limit) {
  Bytes bytes(n);
  std::size_t done = 0;
  while (done < n) {
    pollfd entry{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole read, so data that trickles in can take
    // longer in total.
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::recv(fd, bytes.data() + done, n - done, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

int pending(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool wait_pending(int fd, int n, Millis limit) {
  // The match is exact: a queue holding more than n bytes does not count.
  return eventually([&] { return pending(fd) == n; }, limit);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void move_to(int &fd, int target) {
  // On failure fd keeps its old number and stays open, so a caller can detect it by comparing with
  // the target.
  if (::dup2(fd, target) != target) return;
  ::close(fd);
  fd = target;
}

Pair::~Pair() {
  for (const int fd : {listener, client, server})
    if (fd >= 0) ::close(fd);
}

int Pair::open(const char *host, int remote_port, int local_port) {
  listener = 0;
  if (const int status = TcpOpen(&listener, nullptr, local_port, 0, 0)) {
    listener = -1;  // holds the number of a descriptor already closed
    return status;
  }
  if (const int status = TcpOpen(&client, host, 0, remote_port, 0)) {
    client = -1;
    return status;
  }
  // The slot goes in holding the listener and comes out holding the accepted connection. On
  // failure it is reset, or the destructor could close the listener's number twice.
  server = listener;
  if (const int status = TcpOpen(&server, nullptr, 0, 0, 25)) {
    server = -1;
    return status;
  }
  return 0;
}

}  // namespace mirvo::test
