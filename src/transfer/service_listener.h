#pragma once

#include <netinet/in.h>

#include "allow_list.h"

// The service's two listening sockets: the address they bind to
// (MIRVO_LISTEN), the peers they let in (MIRVO_ALLOW), and the accept that
// waits out what a busy host or network throws at it.
namespace mirvo::transfer {

// Written once before the worker threads start, read-only afterwards.
struct ListenSettings {
  char listen_text[48] = {};             // MIRVO_LISTEN as given, for the error line
  const char *listen_problem = nullptr;  // why MIRVO_LISTEN cannot be served
  in_addr_t listen_address = htonl(INADDR_ANY);
  AllowList allow;
};

// Reads MIRVO_LISTEN and MIRVO_ALLOW and prints the allow-list in force.
// Called once, before the worker threads start. Returns what of MIRVO_ALLOW
// could not be parsed (every connection is then refused), or null.
const char *read_listen_settings();

// A non-blocking socket listening on `port` of the MIRVO_LISTEN address
// (every local address when unset) into *slot. Returns 0 or a TCP_ERR_*
// status; on failure prints "<who> cannot listen on ..." with the reason.
int open_listener(int *slot, int port, const char *who);

struct Connection {
  int socket = -1;
  bool peer_known = false;  // accept returned an IPv4 address
  in_addr_t peer = INADDR_NONE;
};

enum class Accepted { connection, stopped, broken_listener };

// Waits for and accepts one connection from a peer MIRVO_ALLOW lets in;
// others are closed at once and counted (refusal_log.h): the first of an
// interval prints "<who> refused connection from ...".
// Transient errors never end the wait: aborted connections and network
// errors are retried at once; a lack of descriptors or memory is printed
// once and retried after a back-off growing to 1 s. Returns stopped as soon
// as stop_fd (when not -1) is readable, broken_listener when the listening
// socket itself is unusable.
Accepted accept_connection(int listener, const char *who, int stop_fd, Connection *into);

// Dotted text of an address accept returned, "unknown" when there was none.
const char *peer_text(const Connection &connection, char (&text)[INET_ADDRSTRLEN]);

}  // namespace mirvo::transfer
