#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "listen_address.h"
#include "result.h"
#include "service_snapshot.h"

namespace mirvo::web {

// What one client, or all of them, may hold of the endpoint.
struct HttpLimits {
  // Below the 1024 descriptors a service gets by default, beside its producers'.
  static constexpr unsigned kConnections = 512;
  // A browser opens up to six per host: a few tabs, a scraper and a curl.
  static constexpr unsigned kConnectionsPerClient = 16;
  // For a whole request head, from the opening or the last answer; also how
  // long a kept-alive connection may stay silent or a reply wait for its reader.
  static constexpr std::chrono::seconds kHeadTime{5};
  // How long a request waits for a snapshot taken after it arrived, before
  // it has the latest one: a provider stuck behind a lock delays no more.
  static constexpr std::chrono::milliseconds kSnapshotWait{250};
};

// Serves a running service's state over HTTP on threads of its own:
//   /             the live status page
//   /status.json  the snapshot as JSON
//   /metrics      the snapshot in the Prometheus text format
//   /history.json each producer's throughput over the last hour
// Requests read snapshot copies (LatestSnapshot), never the service
// itself; connections wait in an event loop, not on a thread each,
// so slow or idle clients cost a descriptor within HttpLimits, nothing more.
class HttpEndpoint {
 public:
  // Listening at `address`, or one line that says why not (the address
  // taken, not an address of this machine, ...).
  static Result<std::unique_ptr<HttpEndpoint>> start(const ListenAddress &address,
                                                     SnapshotProvider provider);
  ~HttpEndpoint();  // stops listening and joins
  HttpEndpoint(const HttpEndpoint &) = delete;
  HttpEndpoint &operator=(const HttpEndpoint &) = delete;

  struct Server;

 private:
  explicit HttpEndpoint(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace mirvo::web
