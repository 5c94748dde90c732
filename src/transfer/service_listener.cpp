#include "service_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allow_list.h"
#include "mirvotransfer.h"
#include "service_state.h"
#include "socket_setup.h"

namespace mirvo::transfer {
namespace {

// Written once before the worker threads start, read-only afterwards.
struct ListenSettings {
  char listen_text[48] = {};             // MIRVO_LISTEN as given, for the error line
  const char *listen_problem = nullptr;  // why MIRVO_LISTEN cannot be served
  in_addr_t listen_address = htonl(INADDR_ANY);
  AllowList allow;
};

ListenSettings settings;

// The kernel's own table of local routes marks every broadcast address it
// answers, the loopback network's (127.255.255.255) too, which no interface
// lists: "|-- 127.255.255.255" followed by "/32 link BROADCAST".
bool is_routed_broadcast(in_addr_t address) {
  std::FILE *table = std::fopen("/proc/net/fib_trie", "re");
  if (table == nullptr) return false;
  char line[256];
  in_addr last{};
  bool have_last = false;
  bool found = false;
  for (int lines = 0; lines < 100000 && !found && std::fgets(line, sizeof line, table); ++lines) {
    if (const char *entry = std::strstr(line, "-- ")) {
      char text[INET_ADDRSTRLEN] = {};
      std::sscanf(entry + 3, "%15[0-9.]", text);
      have_last = ::inet_pton(AF_INET, text, &last) == 1;
    } else if (have_last && std::strstr(line, "BROADCAST") != nullptr) {
      found = last.s_addr == address;
    }
  }
  std::fclose(table);
  return found;
}

// A directed broadcast address of one of this host's interfaces.
bool is_interface_broadcast(in_addr_t address) {
  if (is_routed_broadcast(address)) return true;
  ifaddrs *interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs *each = interfaces; each != nullptr && !found; each = each->ifa_next) {
    if ((each->ifa_flags & IFF_BROADCAST) == 0 || each->ifa_broadaddr == nullptr ||
        each->ifa_broadaddr->sa_family != AF_INET)
      continue;
    const auto *broadcast = reinterpret_cast<const sockaddr_in *>(each->ifa_broadaddr);
    found = broadcast->sin_addr.s_addr == address;
  }
  ::freeifaddrs(interfaces);
  return found;
}

// The kernel lets a socket bind to a broadcast or multicast address, where
// no server can ever connect: only a unicast address is taken.
const char *listen_problem(const char *text, in_addr_t *address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text, &parsed) != 1) return "not an IPv4 address";
  *address = parsed.s_addr;
  const std::uint32_t host = ntohl(parsed.s_addr);
  if (host == INADDR_ANY) return "the unspecified address (unset it to listen on every address)";
  if (host == INADDR_BROADCAST || is_interface_broadcast(parsed.s_addr))
    return "a broadcast address";
  if ((host >> 28) == 0xe) return "a multicast address";
  if ((host >> 28) == 0xf) return "a reserved address";
  return nullptr;
}

// Strangers are counted, not each printed: the first refusal of an interval
// is printed at once, the rest in one line at the interval's end (or when
// the accept returns), so a flood costs one line every 10 s.
class RefusalLog {
 public:
  static constexpr int interval_s = 10;

  void refused(const char *who, in_addr_t peer, const char *peer_shown) {
    const auto now = Clock::now();
    if (!open_) {
      std::printf("%s refused connection from %s (not in MIRVO_ALLOW)\n", who, peer_shown);
      open_ = true;
      started_ = now;
      return;
    }
    ++count_;
    bool known = false;
    for (int i = 0; i < distinct_ && !known; ++i) known = peers_[i] == peer;
    if (!known && distinct_ < max_peers) peers_[distinct_++] = peer;
    if (!known && distinct_ == max_peers) more_peers_ = true;
  }

  // Milliseconds until the interval's line is due; -1: none is.
  int due_in_ms() const {
    if (!open_) return -1;
    const auto left = started_ + std::chrono::seconds(interval_s) - Clock::now();
    return static_cast<int>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }

  // Prints what the interval counted; the next refusal opens a new one.
  void flush(const char *who) {
    if (!open_) return;
    if (count_ > 0) {
      const auto elapsed = std::chrono::round<std::chrono::seconds>(Clock::now() - started_);
      char counted[32];
      grouped(count_, counted, sizeof counted);
      std::printf("%s refused %s more connection%s from %s%d address%s (not in MIRVO_ALLOW) in "
                  "the last %lld s\n",
                  who, counted, count_ == 1 ? "" : "s", more_peers_ ? "at least " : "", distinct_,
                  distinct_ == 1 ? "" : "es",
                  static_cast<long long>(std::max<std::int64_t>(1, elapsed.count())));
    }
    *this = RefusalLog{};
  }

  void flush_if_due(const char *who) {
    if (open_ && due_in_ms() == 0) flush(who);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int max_peers = 64;

  // 2143 as "2,143".
  static void grouped(unsigned long long value, char *text, std::size_t size) {
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%llu", value);
    std::size_t at = 0;
    for (int i = 0; i < length && at + 1 < size; ++i) {
      if (i > 0 && (length - i) % 3 == 0 && at + 2 < size) text[at++] = ',';
      text[at++] = digits[i];
    }
    text[at] = '\0';
  }

  bool open_ = false;
  Clock::time_point started_{};
  unsigned long long count_ = 0;
  in_addr_t peers_[max_peers] = {};
  int distinct_ = 0;
  bool more_peers_ = false;
};

// One log per listening thread, named by the thread's `who`: each is used by
// one thread at a time (the bye handlers of successive sessions in turn).
RefusalLog &refusal_log(const char *who) {
  struct Entry {
    const char *who;
    RefusalLog log;
  };
  static Entry entries[4] = {};
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lock);
  Entry *found = &entries[3];  // an unforeseen name shares the last one
  for (Entry &each : entries) {
    if (each.who == nullptr) each.who = who;
    if (std::strcmp(each.who, who) == 0) {
      found = &each;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return found->log;
}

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
    delay_ms_ = std::min(delay_ms_ * 2, longest_ms);
    return !(ready > 0 && entry.revents != 0);
  }
  void reset() { delay_ms_ = first_ms; }

 private:
  static constexpr int first_ms = 4;
  static constexpr int longest_ms = 1000;
  int delay_ms_ = first_ms;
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
        if (settings.allow.everyone() ||
            (connection.peer_known && settings.allow.allows(connection.peer))) {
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
