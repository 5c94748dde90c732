#include "mirvoreceive.h"

extern "C" MIRVO_RX_EXPORT const char *mirvo_rx_strerror(int code) {
  switch (code) {
    case MIRVO_RX_OK: return "success";
    case MIRVO_RX_BLOCK: return "a data message";
    case MIRVO_RX_END: return "the end-of-data message";
    case MIRVO_RX_CLOSED: return "the session is over";
    case MIRVO_RX_ERR_ARGS: return "invalid argument";
    case MIRVO_RX_ERR_STATE: return "call out of order";
    case MIRVO_RX_ERR_RESOLVE: return "host name not resolved";
    case MIRVO_RX_ERR_REFUSED: return "connection refused (is a producer running?)";
    case MIRVO_RX_ERR_TIMEOUT: return "timed out";
    case MIRVO_RX_ERR_TRUNCATED: return "the producer closed the connection inside a message";
    case MIRVO_RX_ERR_PROTOCOL: return "malformed message from the producer";
    case MIRVO_RX_ERR_REJECTED: return "the producer refused the command";
    case MIRVO_RX_ERR_SYSTEM: return "system error";
    case MIRVO_RX_ERR_NOMEM: return "out of memory";
    case MIRVO_RX_ERR_STOPPED: return "stopped";
    default: return "unknown result";
  }
}
