#pragma once

namespace mirvo::soak {

// The host process body: starts the library, then runs one producer session
// per order read from `order_fd`, reporting each on `outcome_fd`, until told
// to quit. Returns the process's exit status.
int run_host(int order_fd, int outcome_fd);

}  // namespace mirvo::soak
