#pragma once

#include <netinet/in.h>

namespace mirvo::transfer {

// Why MIRVO_LISTEN's `text` cannot be listened on, or null: it must be an
// IPv4 address and not broadcast, multicast, reserved or unspecified. On
// success *address holds it (network order); whether it is one of this
// host's is for bind to say.
const char *listen_problem(const char *text, in_addr_t *address);

}  // namespace mirvo::transfer
