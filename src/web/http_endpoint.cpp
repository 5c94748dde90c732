#include "http_endpoint.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "bounded_task_queue.h"
#include "history_sampler.h"
#include "metrics_text.h"
#include "status_json.h"
#include "status_page.h"

namespace mirvo::web {
namespace {

// A page poll and a scrape or two at a time; more clients wait their turn
// rather than take threads or descriptors from the service.
constexpr std::size_t kServingThreads = 2;
constexpr std::size_t kPendingConnections = 4;
constexpr int kKeepAliveRequests = 100;
constexpr int kStartPolls = 5000;  // of 1 ms
// Also how long a stop may wait for a client that sent half a request.
constexpr auto kClientTimeout = std::chrono::seconds(2);

constexpr const char *kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace

struct HttpEndpoint::Server {
  std::unique_ptr<HistorySampler> history;
  httplib::Server http;
  std::thread thread;
};

HttpEndpoint::HttpEndpoint(std::unique_ptr<Server> server) : server_(std::move(server)) {}

HttpEndpoint::~HttpEndpoint() {
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::unique_ptr<HttpEndpoint> HttpEndpoint::start(const ListenAddress &address,
                                                  SnapshotProvider provider, std::string &error) {
  auto server = std::make_unique<Server>();
  httplib::Server &http = server->http;
  http.new_task_queue = [] { return new BoundedTaskQueue(kServingThreads, kPendingConnections); };
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // service share the port instead of being told that it is taken.
  http.set_socket_options([](int fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A reply's header and body leave in separate writes: with Nagle's wait
  // for the client's delayed ACK, each request on a kept-alive connection
  // would take some 40 ms.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_keep_alive_timeout(kClientTimeout.count());
  http.set_read_timeout(kClientTimeout);
  http.set_write_timeout(kClientTimeout);
  http.set_payload_max_length(0);
  http.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  // A handler never lets an exception into the server's threads.
  http.set_exception_handler(
      [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
        response.status = 500;
        response.set_content("internal error\n", "text/plain; charset=utf-8");
      });

  http.Get("/", [](const httplib::Request &, httplib::Response &response) {
    const std::string_view page = status_page_html();
    response.set_header("Content-Security-Policy", kPagePolicy);
    response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
  });
  http.Get("/status.json", [provider](const httplib::Request &, httplib::Response &response) {
    response.set_content(status_json(provider()), "application/json");
  });
  http.Get("/metrics", [provider](const httplib::Request &, httplib::Response &response) {
    response.set_content(metrics_text(provider()), "text/plain; version=0.0.4; charset=utf-8");
  });

  server->history = std::make_unique<HistorySampler>(provider);
  http.Get("/history.json", [history = server->history.get()](const httplib::Request &request,
                                                              httplib::Response &response) {
    response.set_content(history->history().json(since_ns(request.get_param_value("since"))),
                         "application/json");
  });

  errno = 0;
  if (!http.bind_to_port(address.host, address.port)) {
    const int cause = errno;
    error = "cannot listen for HTTP on " + address.text() + ": " +
            (cause != 0 ? std::strerror(cause) : "the address cannot be bound");
    return nullptr;
  }
  try {
    server->thread = std::thread([&http] {
      // The serving threads start from this one and take its name, so that
      // their cost shows apart from the service's own in top and /proc.
      ::pthread_setname_np(::pthread_self(), "mirvo-http");
      http.listen_after_bind();
    });
  } catch (const std::system_error &failure) {
    error = "cannot listen for HTTP on " + address.text() + ": no thread: " + failure.what();
    return nullptr;
  }
  // A stop before the loop runs would be lost and the join would hang.
  for (int i = 0; i < kStartPolls && !http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http.is_running()) {
    error = "cannot listen for HTTP on " + address.text() + ": the server did not start";
    http.stop();
    server->thread.join();  // the loop has ended already, or ends at the stop
    return nullptr;
  }
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(server)));
}

}  // namespace mirvo::web
