#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "listen_address.h"
#include "service_snapshot.h"

namespace mirvo::web {

// Serves a running service's state over HTTP on a thread of its own:
//   /             the live status page
//   /status.json  the snapshot as JSON
//   /metrics      the snapshot in the Prometheus text format
//   /history.json each producer's throughput over the last hour
// Every request takes a fresh snapshot from the provider; nothing else of the
// service is touched, so a slow or hostile client costs its serving thread
// only.
class HttpEndpoint {
 public:
  // Listening at `address`, or nullptr with one line that says why in
  // `error` (the address taken, not an address of this machine, ...).
  static std::unique_ptr<HttpEndpoint> start(const ListenAddress &address,
                                             SnapshotProvider provider, std::string &error);
  ~HttpEndpoint();  // stops listening and joins
  HttpEndpoint(const HttpEndpoint &) = delete;
  HttpEndpoint &operator=(const HttpEndpoint &) = delete;

 private:
  struct Server;
  explicit HttpEndpoint(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace mirvo::web
