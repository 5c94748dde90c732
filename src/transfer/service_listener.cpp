#include "service_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listen_address.h"
#include "mirvotransfer.h"
#include "refusal_log.h"
#include "service_state.h"
#include "socket_setup.h"

namespace mirvo::transfer {
namespace {

enum class Failure { retry_now, wait_out, broken_listener };

Failure classify(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    // The connection went away before it was accepted, or the network
    // failed under it: accept(2) says to treat these as EAGAIN.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH: return Failure::retry_now;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT: return Failure::broken_listener;
    // EMFILE, ENFILE, ENOBUFS, ENOMEM, and whatever else the kernel may
    // say: the condition passes when the host frees what it holds.
    default: return Failure::wait_out;
  }
}

// The connection waits in the backlog meanwhile and is served at the first
// retry after a descriptor came free.
class Backoff {
 public:
  // Sleeps the next step; false when stop_fd became readable instead.
  bool sleep(int stop_fd) {
    pollfd entry{stop_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, delay_ms_);
    delay_ms_ = std::min(delay_ms_ * 2, kLongestMs);
    return !(ready > 0 && entry.revents != 0);
  }
  void reset() { delay_ms_ = kFirstMs; }

 private:
  static constexpr int kFirstMs = 4;
  static constexpr int kLongestMs = 1000;
  int delay_ms_ = kFirstMs;
};

// Readable listener, or a failed poll (*error set): true; stop_fd readable:
// false. The refusals counted meanwhile are printed when their line is due.
bool wait_for_connection(int listener, int stop_fd, RefusalLog &refusals, const char *who,
                         int *error) {
  pollfd entries[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, 2, refusals.due_in_ms());
    if (ready > 0 && entries[1].revents != 0) return false;
    if (ready > 0) return true;
    if (ready == 0) {
      refusals.flush_if_due(who);
      continue;
    }
    if (errno != EINTR) {
      *error = errno;
      return true;
    }
  }
}

}  // namespace

const char *read_listen_settings() {
  ListenSettings &settings = state.listen;
  if (const char *listen = std::getenv("MIRVO_LISTEN")) {
    std::snprintf(settings.listen_text, sizeof settings.listen_text, "%s", listen);
    settings.listen_problem = listen_problem(listen, &settings.listen_address);
  }
  const char *allow = std::getenv("MIRVO_ALLOW");
  if (allow == nullptr) return nullptr;
  settings.allow = AllowList::parse(allow);
  if (!settings.allow.valid()) return settings.allow.problem();
  std::printf("MIRVO_ALLOW: accepting connections only from %s\n", allow);
  return nullptr;
}

int open_listener(int *slot, int port, const char *who) {
  const ListenSettings &settings = state.listen;
  char line[256];
  if (settings.listen_problem != nullptr) {
    std::snprintf(line, sizeof line, "%s cannot listen on port %d: MIRVO_LISTEN \"%s\" is %s", who,
                  port, settings.listen_text, settings.listen_problem);
    report_fatal(line);
    return TCP_ERR_BIND;
  }
  int error = 0;
  const int status = socket::listen_at(slot, settings.listen_address, port, &error);
  if (status != 0) {
    char address[INET_ADDRSTRLEN] = "?";
    in_addr shown{settings.listen_address};
    ::inet_ntop(AF_INET, &shown, address, sizeof address);
    char reason[128];
    std::snprintf(line, sizeof line, "%s cannot listen on %s:%d: %s", who, address, port,
                  strerror_r(error, reason, sizeof reason));
    report_fatal(line);
    return status;
  }
  // accept must never block past a connection that vanished after the poll
  // that announced it: the bye handler's stop would wait for it.
  ::fcntl(*slot, F_SETFL, ::fcntl(*slot, F_GETFL) | O_NONBLOCK);
  return 0;
}

const char *peer_text(const Connection &connection, char (&text)[INET_ADDRSTRLEN]) {
  in_addr shown{connection.peer};
  if (!connection.peer_known || ::inet_ntop(AF_INET, &shown, text, sizeof text) == nullptr)
    std::snprintf(text, sizeof text, "unknown");
  return text;
}

Accepted accept_connection(int listener, const char *who, int stop_fd, Connection *into) {
  RefusalLog &refusals = refusal_log(who);
  // Nothing counted is left unsaid when the wait ends, whichever way.
  struct FlushOnReturn {
    RefusalLog &log;
    const char *who;
    ~FlushOnReturn() { log.flush(who); }
  } flush_on_return{refusals, who};
  Backoff backoff;
  bool reported = false;
  for (;;) {
    int error = 0;
    if (!wait_for_connection(listener, stop_fd, refusals, who, &error)) return Accepted::stopped;
    Failure failure = Failure::wait_out;  // a failed poll: out of memory
    if (error == 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const int fd =
          ::accept4(listener, reinterpret_cast<sockaddr *>(&from), &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        reported = false;
        backoff.reset();
        Connection connection;
        connection.socket = fd;
        connection.peer_known = length == sizeof from && from.sin_family == AF_INET;
        if (connection.peer_known) connection.peer = from.sin_addr.s_addr;
        const AllowList &allow = state.listen.allow;
        if (allow.everyone() || (connection.peer_known && allow.allows(connection.peer))) {
          *into = connection;
          return Accepted::connection;
        }
        // Closed before anything is read or written.
        ::close(fd);
        char text[INET_ADDRSTRLEN];
        refusals.refused(who, connection.peer, peer_text(connection, text));
        continue;
      }
      error = errno;
      failure = classify(error);
    }
    switch (failure) {
      case Failure::retry_now: break;
      case Failure::broken_listener: errno = error; return Accepted::broken_listener;
      case Failure::wait_out:
        if (!reported) {
          char reason[128];
          std::printf("%s cannot accept a connection: %s; retrying\n", who,
                      strerror_r(error, reason, sizeof reason));
          reported = true;
        }
        if (!backoff.sleep(stop_fd)) return Accepted::stopped;
        break;
    }
  }
}

}  // namespace mirvo::transfer
