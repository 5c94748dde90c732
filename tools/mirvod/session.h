#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config.h"
#include "log.h"
#include "receiver_handle.h"
#include "run_writer.h"
#include "stamp_checker.h"
#include "store.h"

namespace mirvo::service {

// How a session ended (its reason from decide_end), recorded by the supervisor.
struct SessionOutcome {
  store::EndReason reason = store::EndReason::failed;
  std::string error;  // empty for a session that ended as producers end them
  VerifyCounts counts;
  // With verify = "stamps": where the producer's next run goes on; none
  // known without.
  tools::StampCarry carry;
  // Blocks received and not stored (the error says why), after the last
  // stored one.
  std::uint64_t unstored = 0;
  bool files_lost = false;  // the run's file was removed or cut while written
  // The session's run, begun with its first block; none for a session that
  // brought no data (an idle producer's sessions leave no empty runs).
  std::unique_ptr<store::RunWriter> writer;
};

// What a session needs of its supervisor.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual bool stopping() const = 0;
  // Seconds the producer may keep the session silent, as configured now: a
  // reload changes it for the running session.
  virtual double timeout() const = 0;
  // stamped: the session checks the run's stamps (decided when it began,
  // whatever a reload says since), so the run keeps their numbers.
  virtual store::Result<std::unique_ptr<store::RunWriter>> begin_run(bool stamped) = 0;
  // Sleeps; false when the supervisor is asked to stop meanwhile.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  // The storage refused something: the producer is held back until it
  // works again (resumed) or the session ends.
  virtual void held(const std::string &error) = 0;
  virtual void resumed(std::chrono::seconds held_for) = 0;
  virtual void stored(std::uint64_t blocks) = 0;
  // The run's verification counts after a block that changed them.
  virtual void verified(const VerifyCounts &counts) = 0;
  virtual void note(Level level, const std::string &text) = 0;  // a log line about this producer
};

// Receives the session's data messages into a run until the producer or a
// stop ends it, and ends the session on the wire (a bye where needed).
// `producer` is the configuration the session began with, but for its
// time-out, which comes from `host`. With verify = "stamps" the blocks are
// expected to go on from `carry` (where the producer's previous run ended)
// or to begin again at 0.
SessionOutcome stream_session(tools::ReceiverHandle &handle, const ProducerConfig &producer,
                              SessionHost &host, const tools::StampCarry &carry);

}  // namespace mirvo::service
