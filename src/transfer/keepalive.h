#pragma once

namespace mirvo::transfer {

// Short TCP keepalive probes on an accepted data connection, so that a peer
// that vanished while no block flows is found within seconds; 0, or the
// errno of the option that could not be set.
int enable_keepalive(int socket);

// While the sender waits for a block, data the peer has not acknowledged
// for as long as keepalive gives it means the peer is gone too; while a
// block is written, the write's own time-out decides. 0, or the errno.
int limit_unacknowledged(int socket, bool idle);

}  // namespace mirvo::transfer
