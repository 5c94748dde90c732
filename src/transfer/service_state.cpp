#include "service_state.h"

#include <cstdio>

#include "mirvotransfer.h"

extern "C" {
MIRVO_EXPORT char IPAddress[MIRVO_ADDRESS_SIZE] = {};
MIRVO_EXPORT int64_t nbsig = 0;
}

// The public header spells the wire's constants as macros for C hosts.
static_assert(MIRVO_DATA_PORT == mirvo::wire::kDataPort);
static_assert(MIRVO_ADDRESS_PORT == mirvo::wire::kAddressPort);
static_assert(MIRVO_CONTROL_SIZE == mirvo::wire::kControlSize);
static_assert(MIRVO_MESSAGE_SIZE == mirvo::wire::kMessageSize);
static_assert(MIRVO_PAYLOAD_SIZE == mirvo::wire::kPayloadSize);
static_assert(MIRVO_ADDRESS_SIZE == mirvo::wire::kAddressSize);
static_assert(MIRVO_ADDRESS_MESSAGE_SIZE == mirvo::wire::kAddressMessageSize);
static_assert(MIRVO_ADDRESS_MAGIC == mirvo::wire::kAddressMagic);
static_assert(REPLY_OK == mirvo::wire::kReplyOk && REPLY_FAIL == mirvo::wire::kReplyFail &&
              REPLY_NOREAD == mirvo::wire::kReplyNoread);
static_assert(CMD_NOOP == mirvo::wire::kCmdNoop && CMD_INIT == mirvo::wire::kCmdInit &&
              CMD_READ == mirvo::wire::kCmdRead && CMD_EXIT == mirvo::wire::kCmdExit);

namespace mirvo::transfer {

ServiceState state;

bool verbose() { return state.verbose.load(std::memory_order_relaxed) != 0; }

void verbose_line(const char *text) {
  if (verbose()) std::puts(text);
}

}  // namespace mirvo::transfer
