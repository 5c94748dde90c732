#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mirvotransfer.h"
#include "readiness_wait.h"
#include "tcp_wind.h"

namespace {

using mirvo::socket::tcp_wind;

in_port_t port_of(int port) { return htons(static_cast<uint16_t>(port & 0xffff)); }

void set_int_option(int fd, int option, int value) {
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Closes fd but leaves its number in the slot, as callers have always seen.
int fail_closing(int fd, int status) {
  ::close(fd);
  return status;
}

// A numeric text (leading number > 0) goes through inet_addr; anything else,
// 0.0.0.0 included, is looked up as a name.
bool resolve(const char *host, in_addr *address) {
  if (static_cast<int>(std::strtol(host, nullptr, 10)) > 0) {
    address->s_addr = ::inet_addr(host);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

// A connect interrupted by a signal goes on in the background: wait for it.
bool finish_interrupted_connect(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do ready = ::poll(&entry, 1, -1);
  while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t length = sizeof error;
  return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int connect_to(int *slot, const char *host, int remote_port) {
  sockaddr_in remote{};
  if (!resolve(host, &remote.sin_addr)) return TCP_ERR_RESOLVE;
  remote.sin_family = AF_INET;
  remote.sin_port = port_of(remote_port);

  const int fd = *slot = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TCP_ERR_SOCKET;
  const int wind = tcp_wind();
  set_int_option(fd, SO_SNDBUF, wind);
  set_int_option(fd, SO_RCVBUF, wind);
  set_int_option(fd, SO_REUSEADDR, 1);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
    return fail_closing(fd, TCP_ERR_BIND);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 &&
      !(errno == EINTR && finish_interrupted_connect(fd)))
    return fail_closing(fd, TCP_ERR_CONNECT);
  return 0;
}

int listen_on(int *slot, int local_port) {
  const int fd = *slot = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TCP_ERR_SOCKET;
  const int wind = tcp_wind();
  set_int_option(fd, SO_RCVBUF, wind);
  set_int_option(fd, SO_SNDBUF, wind);
  set_int_option(fd, SO_REUSEADDR, 1);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = port_of(local_port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
    return fail_closing(fd, TCP_ERR_BIND);
  if (::listen(fd, 5) != 0) return fail_closing(fd, TCP_ERR_LISTEN);
  return 0;
}

int accept_on(int *slot, long timeout) {
  if (timeout < 0) timeout = 0;
  const int listener = *slot;
  for (;;) {
    if (timeout > 0 &&
        !mirvo::socket::wait_ready(listener, mirvo::socket::Direction::readable, timeout))
      return TCP_ERR_TIMEOUT;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      *slot = fd;
      return 0;
    }
    if (errno != EAGAIN && errno != EINTR) return TCP_ERR_ACCEPT;
  }
}

}  // namespace

extern "C" MIRVO_EXPORT int TcpOpen(int *slot, const char *host, int local_port, int remote_port,
                                    long timeout) {
  if (slot == nullptr) return TCP_ERR_ARGS;
  if (host != nullptr) return connect_to(slot, host, remote_port);
  if (*slot == 0) return listen_on(slot, local_port);
  return accept_on(slot, timeout);
}
