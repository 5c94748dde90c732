#pragma once
// Fault scenarios: a producer host that streams stamped blocks, the server's
// reading of that stream, and the checks made after every scenario.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_process.h"
#include "peer.h"
#include "scripted_host.h"

namespace mirvo::test::faults {

// ---- Host side --------------------------------------------------------------

struct ProducerOptions {
  bool overlap = false;
  bool across_sessions = false;  // after a refusal, wait for the next session and go on
  bool racing_close = false;     // a second thread calls MIRVOtransferClose at random moments
  bool toggle_verbose = false;   // another thread flips verbose on and off
  unsigned seed = 1;
};

// Commands of the producer host; each answers with the values it names.
namespace Step {
// 1 once a session streams (0 after 20 s).
inline constexpr std::string_view wait_session = "wait session";
// One block from the main thread, finished: its stamp and the result.
inline constexpr std::string_view post_one = "post one";
inline constexpr std::string_view close_session = "close session";  // MIRVOtransferClose
inline constexpr std::string_view go = "go";                        // starts the producer's threads
// Calls returned so far, MIRVOtransferStatus, MIRVOtransferState.
inline constexpr std::string_view progress = "progress";
// Stops the toggling, verbose off, two more blocks, marker line.
inline constexpr std::string_view verbose_off = "verbose off";
// Marker line, verbose on, two more blocks.
inline constexpr std::string_view verbose_on = "verbose on";
// Stops (or lets end) and joins the producer's threads; the report, then MIRVOtransferStatus.
inline constexpr std::string_view halt = "halt";
// 1 once no session streams (0 after 20 s).
inline constexpr std::string_view wait_idle = "wait idle";
}  // namespace Step

inline constexpr const char *verbose_off_marker = "faults: verbose off";
inline constexpr const char *verbose_on_marker = "faults: verbose on";

// Stamps 0, 1, ... go to the producer thread's blocks, the main thread's
// single blocks start here.
inline constexpr int single_stamp_base = 1000000;

// ---- Server side ------------------------------------------------------------

// What the producer was told: results[stamp] is the MIRVOtransferTxData result
// of the block stamped `stamp`.
struct ProducerView {
  std::vector<int> results;
  int status = -1;  // MIRVOtransferStatus after the threads were joined
};

// What one data connection delivered, and how many blocks that returned 0 it
// may miss: 0 when the server read to the end, 1 for the block in flight at
// a failed write (or the last post of an overlap producer), any_number when
// the server dropped the connection with data still on the way.
struct Session {
  static constexpr int any_number = 1 << 30;
  std::vector<int> stamps;
  int end_of_data = 0;
  int may_miss = 0;
};

// Reads data and end-of-data messages and checks every byte of each block.
class MessageReader {
 public:
  enum class Got { block, end_of_data, closed, timeout, malformed };
  explicit MessageReader(Peer &peer) : peer_(peer) {}

  Got next(Millis limit = library_limit);
  // Reads until the library ends the connection; false on a time-out or a
  // malformed message (problem() says which).
  bool drain(Millis limit = library_limit);
  Session &session() { return session_; }
  const std::string &problem() const { return problem_; }

 private:
  bool read_exact(std::uint8_t *into, std::size_t n, Millis limit, bool *closed);
  Peer &peer_;
  Session session_;
  std::string problem_;
};

void PrintTo(MessageReader::Got got, std::ostream *out);

// Parent side of the producer host.
class FaultHost {
 public:
  explicit FaultHost(ProducerOptions options = {});
  HostProcess &process() { return host_; }
  std::optional<int> run(std::string_view command, Millis limit = answer_limit) {
    return host_.run(command, limit);
  }
  std::optional<ScriptedHost::Values> run_all(std::string_view command,
                                              Millis limit = answer_limit) {
    return host_.run_all(command, limit);
  }
  std::optional<int> quit() { return host_.quit(); }
  // Starts the producer's threads.
  void go();
  // Joins them, once ended (by themselves when not across_sessions); what
  // the producer was told.
  std::optional<ProducerView> halt(Millis limit = 60s);
  struct Progress {
    int returned = 0;  // calls of the producer thread that returned
    int status = 0;    // MIRVOtransferStatus
    int pending = 0;   // MIRVOtransferState
  };
  std::optional<Progress> progress();
  std::optional<int> returned();
  // True once no call has returned for `quiet` while a block is pending.
  bool wait_stalled(Millis quiet = 1s, Millis limit = 30s);

 private:
  ScriptedHost host_;
};

// Every block a session delivered returned 0, in order, without duplicates;
// blocks that returned 0 but never arrived are allowed only where their
// session's may_miss says; and, every session over, MIRVOtransferStatus is 0.
::testing::AssertionResult matches_producer(const ProducerView &view,
                                            const std::vector<Session> &sessions);

// Descriptors and threads of a process.
struct Counts {
  int fds = 0;
  int threads = 0;
  bool operator==(const Counts &) const = default;
};
Counts counts_of(pid_t pid);
std::string describe_fds(pid_t pid);

// The server side below connects to `address`, the producer's.
inline constexpr const char *local_producer = "127.0.0.1";

// A data session with one block, ended by MIRVOtransferClose. A Close the
// scenario made between sessions may send its end-of-data message first.
void serve_data_session(FaultHost &host, const char *address = local_producer);
// An address exchange, then a data session.
void serve_one_session(FaultHost &host, const char *address = local_producer);

// A clean session, then the counts of the idle service once they settled.
Counts warm_up(FaultHost &host, const char *address = local_producer);

// After a scenario: the host lives, serves the next session on both ports,
// and its descriptor and thread counts come back to `idle`.
void expect_healthy(FaultHost &host, const Counts &idle, const char *address = local_producer);

// A whole exchange on port 3000 of `address`; the 80-byte record, or nullopt.
std::optional<Bytes> address_exchange(Millis limit = library_limit,
                                      const char *address = local_producer);

}  // namespace mirvo::test::faults
