#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lease_bucket.h"

namespace mirvo::jetstream {

// One producer's lease, seen by one member of the group. The member that
// holds it reads the producer; the others stand by. Time is the member's
// own steady clock: a standby counts the lease timeout from when it saw the
// holder's last renewal, which is after the holder sent it, so a holder
// that gives up its lease a margin before the timeout after sending its
// last good renewal has stopped reading before any standby may take over.
class ProducerLease {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change {
    none,
    taken,       // this member holds the lease now: it was free
    taken_over,  // this member holds the lease now, from a holder gone quiet
    lost,        // another member holds it: stop reading at once
    released,    // not renewed in time: stop reading, end the session
  };

  ProducerLease(LeaseBucket &bucket, const std::string &producer, const LeaseSettings &settings);

  // Renews when due, or watches and takes over when the holder went quiet.
  // Call it every quarter of `renew`, on a bucket whose requests wait at
  // most a quarter of `renew`: the holder then stops before the timeout.
  Change step(Clock::time_point now);
  bool held() const { return held_; }
  // A holder that stops on purpose frees its lease, so that a standby takes
  // it at its next step rather than after the timeout.
  void give_up(Clock::time_point now);
  // The member holding the lease as last seen; empty when unknown.
  const std::string &holder() const { return holder_; }
  // Written into the lease with the next renewal.
  void set_run(std::uint64_t run) { run_ = run; }
  // The last problem reaching the bucket, for the log; empty when none.
  const std::string &trouble() const { return trouble_; }

 private:
  std::string value() const;
  Change renew(Clock::time_point now);
  Change released();
  Change watch(Clock::time_point now);
  void observe(const LeaseBucket::Entry &entry, Clock::time_point now);

  LeaseBucket &bucket_;
  std::string key_;
  std::string member_;
  std::chrono::milliseconds timeout_, renew_, margin_;
  std::string token_;
  bool held_ = false;
  std::uint64_t revision_ = 0;  // held: ours; standby: the latest seen
  Clock::time_point seen_at_{}, renewed_at_{};
  bool seen_ = false;
  std::string holder_;
  std::uint64_t run_ = 0;
  std::string trouble_;
};

// How long after its last good renewal a holder gives its lease up: one
// renewal period short of the timeout, at least a quarter of it, room for
// the session's bye and a slower clock.
std::chrono::milliseconds lease_release_after(const LeaseSettings &settings);

// The member named in a lease's value "member=<name> run=<n> token=<hex>".
std::string lease_holder_of(const std::string &value);

}  // namespace mirvo::jetstream
