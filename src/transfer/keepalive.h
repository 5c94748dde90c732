#pragma once

namespace mirvo::transfer {

// Short TCP keepalive probes on an accepted data connection, so that a peer
// that vanished while no block flows is found within seconds; 0, or the
// errno of the option that could not be set.
int enable_keepalive(int socket);

}  // namespace mirvo::transfer
