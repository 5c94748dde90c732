#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "verify_counts.h"

namespace mirvo::web {

// A producer's messages into the JetStream cluster.
struct PublishSnapshot {
  std::uint64_t published = 0, acknowledged = 0, republished = 0, pending = 0;
  std::uint64_t refused = 0;  // blocks of ended runs the stream refused, not stored there
};

// One producer as the metrics and the status page show it; the counters
// count from the start of the service.
struct ProducerSnapshot {
  std::string name;
  std::string host;
  std::string state;  // "connecting", "streaming", "waiting", "held", "standby", "stopped"
  bool up = false;    // a session is open
  std::int64_t state_since_ns = 0;  // UTC
  std::uint64_t run = 0;            // the current or last run, 0 before the first
  std::int64_t run_started_ns = 0;  // UTC; 0 before the first
  std::uint64_t run_blocks = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  // Every end reason the service knows, zeros included, so that a rate over
  // them starts from the first scrape.
  std::vector<std::pair<std::string, std::uint64_t>> runs_by_end_reason;
  std::int64_t last_block_ns = 0;             // UTC; 0 before the first block
  std::optional<VerifyCounts> verify_errors;  // none: its blocks are not verified
  std::uint64_t storage_errors = 0;
  double backpressure_seconds = 0;  // held back while the storage refused blocks
  std::string last_error;
  std::int64_t last_error_ns = 0;          // UTC; 0: no problem yet
  std::optional<PublishSnapshot> publish;  // none: the service publishes nothing
  // In a group of services: whether this one holds the producer's lease, the
  // member that does ("" unknown) and since when (UTC); none without a group.
  struct Lease {
    bool held = false;
    std::string holder;
    std::int64_t since_ns = 0;
  };
  std::optional<Lease> lease;
};

// The file system of a data directory, sampled about once a second.
struct DiskSnapshot {
  std::string path;
  std::uint64_t free_bytes = 0;  // what an unprivileged writer may still use
  std::uint64_t total_bytes = 0;
  std::optional<double> seconds_to_full;  // none: it is not filling
};

// The service process, as Prometheus client libraries report theirs.
struct ProcessSnapshot {
  double cpu_seconds = 0;  // user and system
  std::uint64_t resident_bytes = 0, virtual_bytes = 0;
  std::uint64_t open_fds = 0, max_fds = 0;
  double start_time_seconds = 0;  // since the epoch
};

// The last reading of the configuration (at the start or a reload).
struct ReloadSnapshot {
  bool successful = true;
  std::int64_t last_success_ns = 0;  // UTC
};

struct ServiceSnapshot {
  std::string service;  // "mirvod", "mirvo-receive"
  std::int64_t taken_ns = 0;
  std::vector<ProducerSnapshot> producers;
  // The cluster connection: "connected", "reconnecting", ...; empty without one.
  std::string stream_connection;
  std::string stream;                  // its name
  std::uint64_t stream_discarded = 0;  // messages its limits discarded since the start
  std::string version;                 // empty: no build info
  std::optional<ProcessSnapshot> process;
  std::vector<DiskSnapshot> disks;
  std::optional<ReloadSnapshot> reload;    // none: the service reads no configuration
  std::optional<std::uint64_t> takeovers;  // leases taken from a member gone quiet; none: no group
};

// Called on a serving thread for every request: it must be quick and must
// not wait on the data path (copies of counters kept under a short lock).
using SnapshotProvider = std::function<ServiceSnapshot()>;

}  // namespace mirvo::web
