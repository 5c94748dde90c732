#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lease_bucket.h"
#include "producer_lease.h"
#include "status.h"

namespace mirvo::jetstream {

// The leases of every producer of a service in its group, kept by a thread
// of their own: it renews what this member holds, watches the rest, and
// says each change of holder. A cluster that does not answer yet is asked
// again; until then every producer stands by.
class LeaseKeeper {
 public:
  using Clock = ProducerLease::Clock;
  struct Standing {
    bool held = false;
    std::string holder;       // member holding the lease as last seen; empty: unknown
    Clock::time_point since;  // of the last change of `held`
  };
  // Called on the keeper's thread, after the standing changed, without the
  // keeper's lock: it may ask the keeper.
  using OnChange = std::function<void(const std::string &producer, ProducerLease::Change change,
                                      const Standing &standing)>;

  LeaseKeeper(LeaseSettings settings, std::vector<std::string> producers, OnChange on_change);
  // Gives up what it holds, then stops.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper &) = delete;
  LeaseKeeper &operator=(const LeaseKeeper &) = delete;

  Standing standing(const std::string &producer) const;
  bool held(const std::string &producer) const { return standing(producer).held; }
  // Leases taken from another member that had gone quiet.
  std::uint64_t takeovers() const { return takeovers_; }
  // The group's next run number of `producer` (see take_run_number).
  store::Result<std::uint64_t> take_run_number(const std::string &producer, std::uint64_t at_least);
  void set_run(const std::string &producer, std::uint64_t run);
  // Keeps the leases of `producers` from now on: new ones are watched, the
  // leases of the others given up.
  void watch(const std::vector<std::string> &producers);

 private:
  struct Event {
    std::string producer;
    ProducerLease::Change change;
    Standing standing;
  };
  void run();
  std::vector<Event> step_all(Clock::time_point now);

  const LeaseSettings settings_;
  std::vector<std::string> producers_;  // under mutex_
  const OnChange on_change_;
  // The bucket and the leases belong to the keeper's thread, but for a run
  // number, which takes the lock.
  mutable std::mutex mutex_;
  std::unique_ptr<LeaseBucket> bucket_;
  std::map<std::string, std::unique_ptr<ProducerLease>> leases_;
  std::map<std::string, Standing> standings_;
  std::string open_problem_;
  std::atomic<std::uint64_t> takeovers_{0};
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirvo::jetstream
