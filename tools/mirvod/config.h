#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "listen_address.h"
#include "run_metadata.h"
#include "store_settings.h"

namespace mirvo::service {

enum class Verify { none, stamps };

struct ProducerConfig {
  std::string name;  // [A-Za-z0-9_.-]+, unique; names its folder under data_dir
  std::string host;  // a name or a dotted IPv4 address
  Verify verify = Verify::none;
  double timeout = 30;  // seconds
  // Its [producer.metadata] over the service's [metadata]: what its next
  // run is given.
  store::RunMetadata metadata;
  bool operator==(const ProducerConfig &) const = default;
};

// The JetStream cluster every run is published into (the [nats] table).
struct NatsConfig {
  std::vector<std::string> servers;  // "nats://HOST:PORT", ...
  std::string stream = "MIRVO";
  int replicas = 1;
  std::uint64_t max_bytes = 0;  // the stream's limit; 0: none
  int max_pending = 256;        // unacknowledged publishes per producer
  bool local = true;            // also keep the run files; false: only the catalog
  bool discard_old = false;     // discard = "old": a full stream drops its oldest messages
  bool operator==(const NatsConfig &) const = default;
};

// Whether this build has the JetStream sink.
bool nats_available();

struct ServiceConfig {
  store::StoreSettings storage;
  std::optional<NatsConfig> nats;
  std::vector<ProducerConfig> producers;
  std::optional<web::ListenAddress> http;  // the status page and metrics; none: off
  store::RunMetadata metadata;             // [metadata], already in each producer's
  // The line of each key the file sets ("data_dir", "producer[2].host",
  // "nats.servers"), for what --check-config finds beyond the text.
  std::map<std::string, std::uint32_t, std::less<>> lines;
};

inline constexpr const char *kDefaultConfigPath = "/etc/mirvod/mirvod.toml";
// Where the package puts the commented example.
inline constexpr const char *kExampleConfigPath =
    "/usr/share/doc/mirvotransfer/examples/mirvod.toml";
inline constexpr const char *kDefaultDataDir = "/var/lib/mirvod";
inline constexpr const char *kDefaultHttp = "127.0.0.1:9464";
inline constexpr double kMaxTimeout = 86400;

// The configuration in `path`, or one line per mistake, each
// "<file>:<line>: <key>: <what is wrong>".
struct ConfigResult {
  std::optional<ServiceConfig> config;
  std::vector<std::string> errors;
};

ConfigResult load_config(const std::filesystem::path &path);
ConfigResult parse_config(std::string_view text, const std::string &source_name);

// What --check-config prints: the settings as the service will use them.
std::string describe(const ServiceConfig &config);

bool valid_producer_name(std::string_view name);

// The peer a `host` names, as far as its text tells: letter case aside, and
// an IPv4 address however it is spelt. Two producers with one key are one.
std::string host_key(std::string_view host);

}  // namespace mirvo::service
