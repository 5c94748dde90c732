#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "backoff.h"
#include "config.h"
#include "flapping.h"
#include "leases.h"
#include "log.h"
#include "producer_state.h"
#include "receiver_handle.h"
#include "run_source.h"
#include "stamp_carries.h"

namespace mirvo::service {

struct SessionOutcome;

// Keeps one producer drained: address exchange, session, blocks into a run,
// the run recorded, and back to connecting, with a back-off while the
// producer refuses or fails. A thread of its own, so that nothing one
// producer does holds up another.
class Supervisor {
 public:
  // With `leases` (a group), it reads the producer only while this member
  // holds the producer's lease; `leases` outlives it.
  Supervisor(ProducerConfig config, RunSource &runs, StampCarries &carries,
             const Leases *leases = nullptr);
  ~Supervisor();  // stops and joins
  Supervisor(const Supervisor &) = delete;
  Supervisor &operator=(const Supervisor &) = delete;

  // Asks the thread to end its session with a bye and stop; returns at once.
  void request_stop();
  ProducerConfig config() const;
  // Takes the settings of `wanted`, the same producer on the same host
  // (host_key), without ending the session: the time-out at once, verify
  // from the next run. Logs each change; false when nothing changed.
  bool update(const ProducerConfig &wanted);
  ProducerStatus status() const;
  // A change of the producer's lease, from the leases' thread.
  void lease_changed(LeaseChange change, const LeaseStanding &standing);

 private:
  class Host;
  void run(std::stop_token stop);
  void serve_session(std::stop_token stop, tools::ReceiverHandle &handle, Backoff &backoff);
  bool pause(std::stop_token stop, std::chrono::milliseconds duration);
  void wait_after(std::stop_token stop, const std::string &why, Backoff &backoff);
  void enter(ProducerState state, std::string error = {});
  void note(Level level, const std::string &text, std::optional<std::uint64_t> run = {}) const;
  void publish(tools::ReceiverHandle *handle);
  void set_streaming(bool streaming);
  void count_storage_error();
  void ended(const SessionOutcome &outcome);  // counts the run
  // Without a group always; in one, while this member holds the lease.
  bool serving() const;
  void stand_by(std::stop_token stop);  // until the lease is this member's

  ProducerConfig config_;  // its name never changes; the rest a reload may change, under mutex_
  RunSource &runs_;
  StampCarries &carries_;     // where the producer's stamps go on in its next run
  mutable std::mutex mutex_;  // config_, status_, handle_, serving_
  std::condition_variable_any wake_;
  ProducerStatus status_;
  tools::ReceiverHandle *handle_ = nullptr;
  // While a session streams, a stop is seen between receive slices, so that
  // blocks already received can still be stored before the bye.
  bool streaming_ = false;
  std::string reported_;     // the wait reason last logged, so that each episode logs once
  FlapWatch flaps_;          // the supervisor thread's own
  const Leases *leases_;     // none: no group
  bool serving_ = true;      // under mutex_: a stop of the session's reading when false
  std::string said_holder_;  // under mutex_: the holder the log last named
  std::jthread thread_;      // last: starts when everything above is ready
};

}  // namespace mirvo::service
