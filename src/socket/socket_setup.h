#pragma once

#include <netinet/in.h>

// The socket set-up shared by TcpOpen's connect and listen modes and by the
// service's own listening sockets.
namespace mirvo::socket {

// A new IPv4 TCP socket in *slot (close-on-exec; send and receive buffers of
// TcpWind; SO_REUSEADDR) bound to `local` (network order) and `port`.
// Returns 0, TCP_ERR_SOCKET (the slot holds -1) or TCP_ERR_BIND (the socket
// is closed, its number stays in the slot); *error gets the errno of the
// failed call when error is not null.
int open_bound(int *slot, in_addr_t local, int port, int *error);

// As open_bound, then listen with a backlog of 5; TCP_ERR_LISTEN when that
// fails (the socket is closed).
int listen_at(int *slot, in_addr_t local, int port, int *error);

}  // namespace mirvo::socket
