#include "service_state.h"

#include <cstdio>

#include "mirvotransfer.h"

extern "C" {
MIRVO_EXPORT char IPAddress[MIRVO_ADDRESS_SIZE] = {};
MIRVO_EXPORT int64_t nbsig = 0;
}

namespace mirvo::transfer {

ServiceState state;

bool verbose() { return state.verbose.load(std::memory_order_relaxed) != 0; }

void verbose_line(const char *text) {
  if (verbose()) std::puts(text);
}

}  // namespace mirvo::transfer
