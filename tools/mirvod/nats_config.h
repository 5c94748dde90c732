#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_values.h"
#include "lease_settings.h"
#include "sink_config.h"

namespace mirvo::service {

// The JetStream cluster every run is published into (the [nats] table).
struct NatsConfig final : SinkConfig {
  std::vector<std::string> servers;  // "nats://HOST:PORT", ...
  std::string stream = "MIRVO";
  int replicas = 1;
  std::uint64_t max_bytes = 0;  // the stream's limit; 0: none
  int max_pending = 256;        // unacknowledged publishes per producer
  bool local = true;            // also keep the run files; false: only the catalog
  bool discard_old = false;     // discard = "old": a full stream drops its oldest messages
  // A group of services sharing the producers (each producer's lease in the
  // cluster); empty: this service alone reads them.
  std::string group;
  std::string member;          // this service's name in the group; default: the host name
  double lease_timeout = 3.0;  // seconds
  double lease_renew = 1.0;    // seconds

  // The group's lease settings; none without a group.
  std::optional<jetstream::LeaseSettings> lease_settings() const;

  std::string_view table() const override { return "nats"; }
  std::string describe() const override;
  std::vector<std::string> changed_keys(const SinkConfig &fresh) const override;
  void check_reachable(const ServiceConfig &config, const std::string &source, int timeout_ms,
                       EnvironmentFindings &found) const override;
  store::Result<std::unique_ptr<Sink>> open(store::Store &store) const override;
};

// The [nats] table's group settings, if the configuration has a group.
std::optional<jetstream::LeaseSettings> lease_settings_of(const SinkConfigs &sinks);

// The [nats] table; its mistakes go to `problems`.
std::shared_ptr<const SinkConfig> read_nats_config(const toml::table &table, Lines &lines,
                                                   Problems &problems);

}  // namespace mirvo::service
