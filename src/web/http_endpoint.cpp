#include "http_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <microhttpd.h>

#include "header_deadlines.h"
#include "history_sampler.h"
#include "latest_snapshot.h"
#include "metrics_text.h"
#include "status_json.h"
#include "status_page.h"

namespace mirvo::web {
namespace {

// Two event loops: a slow reply to one client leaves the other loop free.
constexpr unsigned kServingThreads = 2;
// The request head must fit: a browser's is under 2 KiB.
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr int kListenBacklog = 64;

constexpr const char *kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct Reply {
  std::string body;
  const char *type;
  const char *policy = nullptr;  // Content-Security-Policy, for a page
};

// What a route may read: snapshots through `latest`, taken only where the
// route asks for one, and the throughput history.
struct Sources {
  LatestSnapshot &latest;
  const HistorySampler &history;
  const char *since;  // the query's `since`, or nullptr
};

struct Route {
  const char *path;
  Reply (*serve)(const Sources &sources);
};

// One line a route.
const Route kRoutes[] = {
    {"/",
     [](const Sources &) {
       return Reply{std::string(status_page_html()), "text/html; charset=utf-8", kPagePolicy};
     }},
    {"/status.json",
     [](const Sources &s) {
       return Reply{status_json(*s.latest.get()), "application/json"};
     }},
    {"/metrics",
     [](const Sources &s) {
       return Reply{metrics_text(*s.latest.get()), "text/plain; version=0.0.4; charset=utf-8"};
     }},
    {"/history.json",
     [](const Sources &s) {
       return Reply{s.history.history().json(since_ns(s.since ? s.since : "")), "application/json"};
     }},
};

// The listening socket until the server takes it.
class ListenSocket {
 public:
  ListenSocket() = default;
  ~ListenSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListenSocket(const ListenSocket &) = delete;
  ListenSocket &operator=(const ListenSocket &) = delete;

  // False with errno set.
  bool open(const ListenAddress &address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(address.port));
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(address.port));
      length = sizeof *v6;
    } else {
      errno = EINVAL;
      return false;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    // SO_REUSEADDR only: with SO_REUSEPORT a second service would share the
    // port instead of being told that it is taken.
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (storage.ss_family == AF_INET6)
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    return ::bind(fd_, reinterpret_cast<sockaddr *>(&storage), length) == 0 &&
           ::listen(fd_, kListenBacklog) == 0;
  }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ipv6() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    return ::getsockname(fd_, reinterpret_cast<sockaddr *>(&storage), &length) == 0 &&
           storage.ss_family == AF_INET6;
  }

 private:
  int fd_ = -1;
};

// Names the calling thread "mirvo-http" while it lives: the threads it
// starts take the name, so that their cost shows apart from the service's
// own in top and /proc.
class ThreadName {
 public:
  ThreadName() {
    saved_ = ::pthread_getname_np(::pthread_self(), name_, sizeof name_) == 0;
    ::pthread_setname_np(::pthread_self(), "mirvo-http");
  }
  ~ThreadName() {
    if (saved_) ::pthread_setname_np(::pthread_self(), name_);
  }
  ThreadName(const ThreadName &) = delete;
  ThreadName &operator=(const ThreadName &) = delete;

 private:
  char name_[16] = {};
  bool saved_ = false;
};

}  // namespace

struct HttpEndpoint::Server {
  // The history samples the same snapshots as the requests: the service
  // has one caller, and a stuck service holds back neither.
  explicit Server(SnapshotProvider provider)
      : latest(std::move(provider), HttpLimits::kSnapshotWait),
        history([this] { return *latest.get(); }), deadlines(HttpLimits::kHeadTime) {}
  ~Server() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  static MHD_Result answer(void *self, MHD_Connection *connection, const char *url,
                           const char *method, const char *, const char *, std::size_t *,
                           void **request) {
    auto &server = *static_cast<Server *>(self);
    const bool read = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                      std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (*request == nullptr) {
      *request = connection;
      server.deadlines.head_received(connection);
      // A read without a body is answered on the next call, once the library
      // has the whole request: an answer now would close the connection.
      // Anything else is answered at once, and its body never read.
      const bool body = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr ||
                        MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
      if (read && !body) return MHD_YES;
    }
    try {
      for (const Route &route : kRoutes) {
        if (std::strcmp(url, route.path) != 0) continue;
        if (!read) return server.send(connection, 405, {"only GET and HEAD\n", "text/plain"});
        const Sources sources{
            server.latest, server.history,
            MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "since")};
        return server.send(connection, 200, route.serve(sources));
      }
      return server.send(connection, 404, {"not found\n", "text/plain; charset=utf-8"});
    } catch (const std::exception &) {
      // Nothing lets an exception into the library's threads.
      return server.send(connection, 500, {"internal error\n", "text/plain; charset=utf-8"});
    }
  }

  MHD_Result send(MHD_Connection *connection, unsigned status, const Reply &reply) {
    MHD_Response *response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char *>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;  // the library closes the connection
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.policy != nullptr)
      MHD_add_response_header(response, "Content-Security-Policy", reply.policy);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  static void connection_event(void *self, MHD_Connection *connection, void **,
                               MHD_ConnectionNotificationCode code) {
    auto &server = *static_cast<Server *>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      server.deadlines.closed(connection);
      return;
    }
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) server.deadlines.opened(connection, info->connect_fd);
  }

  static void completed(void *self, MHD_Connection *connection, void **,
                        MHD_RequestTerminationCode) {
    static_cast<Server *>(self)->deadlines.answered(connection);
  }

  LatestSnapshot latest;
  HistorySampler history;  // after latest: stops before it
  HeaderDeadlines deadlines;
  MHD_Daemon *daemon = nullptr;  // last: stops first
};

HttpEndpoint::HttpEndpoint(std::unique_ptr<Server> server) : server_(std::move(server)) {}

HttpEndpoint::~HttpEndpoint() = default;

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::start(const ListenAddress &address,
                                                          SnapshotProvider provider) {
  const std::string where = "cannot listen for HTTP on " + address.text() + ": ";
  ListenSocket listener;
  if (!listener.open(address)) {
    const int cause = errno;
    return Status::failure(cause, where + std::strerror(cause));
  }
  const ThreadName name;
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(std::move(provider));
  } catch (const std::exception &failure) {
    return Status::failure(0, where + "no thread: " + failure.what());
  }
  const unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (listener.ipv6() ? MHD_USE_IPv6 : 0);
  server->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Server::answer, server.get(),  //
      MHD_OPTION_LISTEN_SOCKET, listener.fd(),                    //
      MHD_OPTION_CONNECTION_LIMIT, HttpLimits::kConnections,      //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, HttpLimits::kConnectionsPerClient,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(HttpLimits::kHeadTime.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,  //
      MHD_OPTION_THREAD_POOL_SIZE, kServingThreads,           //
      MHD_OPTION_NOTIFY_CONNECTION, &Server::connection_event, server.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Server::completed, server.get(),  //
      MHD_OPTION_END);
  if (server->daemon == nullptr) return Status::failure(0, where + "the server did not start");
  listener.release();  // the server closes it as it stops
  return {std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(server)))};
}

}  // namespace mirvo::web
