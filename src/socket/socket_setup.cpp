#include "socket_setup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "mirvotransfer.h"
#include "tcp_wind.h"

namespace mirvo::socket {
namespace {

void set_int_option(int fd, int option, int value) {
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Closes fd; the slot keeps its number, as TcpOpen documents.
int fail_closing(int fd, int status, int *error) {
  if (error != nullptr) *error = errno;
  ::close(fd);
  return status;
}

}  // namespace

int open_bound(int *slot, in_addr_t local, int port, int *error) {
  const int fd = *slot = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return TCP_ERR_SOCKET;
  }
  const int wind = tcp_wind();
  set_int_option(fd, SO_SNDBUF, wind);
  set_int_option(fd, SO_RCVBUF, wind);
  set_int_option(fd, SO_REUSEADDR, 1);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = local;
  address.sin_port = htons(static_cast<std::uint16_t>(port & 0xffff));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return fail_closing(fd, TCP_ERR_BIND, error);
  return 0;
}

int listen_at(int *slot, in_addr_t local, int port, int *error) {
  if (const int status = open_bound(slot, local, port, error)) return status;
  if (::listen(*slot, 5) != 0) return fail_closing(*slot, TCP_ERR_LISTEN, error);
  return 0;
}

}  // namespace mirvo::socket
