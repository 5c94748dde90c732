#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sink.h"
#include "store.h"

namespace mirvo::service {

struct ServiceConfig;
struct EnvironmentFindings;

// One sink's table of the configuration file, as read (sink_registry.cpp
// knows every kind).
class SinkConfig {
 public:
  virtual ~SinkConfig() = default;
  // Its table in the file: "nats".
  virtual std::string_view table() const = 0;
  // What --check-config prints for it: whole lines.
  virtual std::string describe() const = 0;
  // The keys ("nats.servers") whose values `fresh`, the same table read
  // again, changes.
  virtual std::vector<std::string> changed_keys(const SinkConfig &fresh) const = 0;
  // --check-config --connect: whether the peers it names answer, each wait
  // within `timeout_ms`; what does not answer goes into `found`.
  virtual void check_reachable(const ServiceConfig &, const std::string & /*source*/,
                               int /*timeout_ms*/, EnvironmentFindings &) const {}
  // The running sink; fails only on settings that cannot be run.
  virtual store::Result<std::unique_ptr<Sink>> open(store::Store &store) const = 0;
};

using SinkConfigs = std::vector<std::shared_ptr<const SinkConfig>>;

}  // namespace mirvo::service
