#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "leases.h"
#include "producer_state.h"
#include "run_source.h"
#include "stamp_carries.h"
#include "supervisor.h"

namespace mirvo::service {

// What applying a configuration did to the producers.
struct AppliedChanges {
  std::size_t added = 0, removed = 0, restarted = 0, changed = 0, unchanged = 0;
};

// "1 added, 2 changed without a restart, 3 unchanged": the counts that are not 0.
std::string to_text(const AppliedChanges &changes);

// The supervisors of the configured producers.
class Service {
 public:
  explicit Service(RunSource &runs) : runs_(runs) {}
  ~Service() { stop_all(); }
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Makes the running producers those of `producers`: removed ones end their
  // session with a bye, added ones start, one on another host (host_key)
  // restarts, and one with other settings takes them in its running session
  // (Supervisor::update); the others are not touched.
  AppliedChanges apply(const std::vector<ProducerConfig> &producers);
  // Ends every session with a bye and waits for the supervisors.
  void stop_all();
  std::vector<ProducerStatus> statuses() const;
  // In a group: the supervisors read only the producers whose lease this
  // member holds. Before the first apply; `leases` outlives the service's
  // supervisors (stop_all first).
  void use_leases(Leases *leases) { leases_ = leases; }
  // From the leases' thread.
  void lease_changed(const std::string &producer, LeaseChange change,
                     const LeaseStanding &standing);

 private:
  // Stops the supervisors together, so that their byes overlap.
  static void stop(std::vector<std::unique_ptr<Supervisor>> &supervisors);

  RunSource &runs_;
  Leases *leases_ = nullptr;
  StampCarries carries_;  // outlives the supervisors it is handed to
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Supervisor>, std::less<>> supervisors_;
};

}  // namespace mirvo::service
