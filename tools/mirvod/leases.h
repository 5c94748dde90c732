#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store.h"

namespace mirvo::service {

struct ServiceConfig;

// What a change of a producer's lease means for its supervisor.
enum class LeaseChange {
  none,        // another member took it, or the holder is seen for the first time
  taken,       // this member holds it now: it was free
  taken_over,  // this member holds it now, from a holder gone quiet
  lost,        // another member holds it: stop reading at once
  released,    // not renewed in time: end the session, stand by
};

struct LeaseStanding {
  bool held = false;
  std::string holder;         // the member holding it as last seen; empty: unknown
  std::int64_t since_ns = 0;  // UTC, of the last change of `held`
};

// The leases of a group of services sharing producers: one member at a
// time holds a producer's lease and reads it; the others stand by.
class Leases {
 public:
  // Called on the leases' own thread after a change; it may ask the leases.
  using Listener = std::function<void(const std::string &producer, LeaseChange change,
                                      const LeaseStanding &standing)>;
  virtual ~Leases() = default;
  virtual LeaseStanding standing(const std::string &producer) const = 0;
  // The producers whose leases are kept: new ones are watched, the leases of
  // the others given up.
  virtual void watch(const std::vector<std::string> &producers) = 0;
  // Leases this member took from another gone quiet.
  virtual std::uint64_t takeovers() const = 0;
  // Seconds after its last good renewal that a holder gives its lease up.
  virtual double release_after_seconds() const = 0;
};

// The group's leases, with `store`'s run numbers taken in the group from now
// on; none when the configuration has no group. No producer's lease is kept
// before watch names it; each stands by until the cluster answers. `store`
// outlives them.
std::unique_ptr<Leases> open_group_leases(const ServiceConfig &config, store::Store &store,
                                          Leases::Listener listener);

}  // namespace mirvo::service
