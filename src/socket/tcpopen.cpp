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
#include "socket_setup.h"

namespace {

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
  remote.sin_port = htons(static_cast<uint16_t>(remote_port & 0xffff));

  if (const int status = mirvo::socket::open_bound(slot, htonl(INADDR_ANY), 0, nullptr))
    return status;
  const int fd = *slot;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 &&
      !(errno == EINTR && finish_interrupted_connect(fd))) {
    // The slot keeps the closed descriptor's number, as TcpOpen documents.
    ::close(fd);
    return TCP_ERR_CONNECT;
  }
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
  if (*slot == 0) return mirvo::socket::listen_at(slot, htonl(INADDR_ANY), local_port, nullptr);
  return accept_on(slot, timeout);
}
