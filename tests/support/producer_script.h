#pragma once
// Child side of a streaming scenario: a producer host's set-up and the
// commands a test drives it by, for hosts that need more than
// ScriptedProducer's fixed body: a test takes these commands and adds its
// own. Blocks are tagged 0, 1, ... in posting order.

#include <optional>
#include <string_view>

#include "mirvotransfer.h"
#include "producer_host.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {

struct ProducerSetup {
  bool verbose = false;
  bool overlap = false;
  int stream_blocks = 1000;  // what "stream" and "stall" have the streamer post
  int burst = 2;             // blocks of "burst and close"
  int fresh_tag = 0;         // the block of "post fresh", from a buffer of its own
};

class ProducerScript {
 public:
  using Values = ScriptedHost::Values;

  // 1 once a session streams (0 after the library's limit).
  static constexpr std::string_view wait_session = "wait session";
  // Starts the streamer; 0.
  static constexpr std::string_view stream = "stream";
  // Starts the streamer unless "stream" did; once its sender is stuck, the
  // calls that returned (-1: it never got stuck) and MIRVOtransferState.
  static constexpr std::string_view stall = "stall";
  // Joins the streamer and waits for the session's end: whether its last
  // call failed (1), the calls that returned 0, MIRVOtransferState. The
  // refused block's buffer is reused then, as a producer told so would.
  static constexpr std::string_view join = "join";
  // 1 once another session streams after the one "join" saw end.
  static constexpr std::string_view wait_next_session = "wait next session";
  // MIRVOtransferTxData of the fresh block.
  static constexpr std::string_view post_fresh = "post fresh";
  // Once a session streams, `burst` tagged blocks, then MIRVOtransferClose: the
  // calls that returned 0 and, once the session ended, MIRVOtransferEndReason
  // (-1: no session began, or it did not end).
  static constexpr std::string_view burst_and_close = "burst and close";

  explicit ProducerScript(ProducerSetup setup) : setup_(setup) {
    fill(fresh_.block(0), setup.fresh_tag);
  }
  ProducerScript(const ProducerScript &) = delete;
  ProducerScript &operator=(const ProducerScript &) = delete;

  // Verbose as set up, overlap mode when set up (its call prints a line),
  // then MIRVOtransferInit("producer-1"); false when that failed.
  bool start() const;
  // The commands above and `more`; `more` wins where a name is in both.
  ScriptedHost::Commands commands(ScriptedHost::Commands more = {});

  // The steps behind the commands, for a test's own.
  Streamer &streamer();  // started by the first call
  Values stall_values();
  Values join_values();
  Values burst_and_close_values();
  int post_fresh_block() { return MIRVOtransferTxData(fresh_.block(0), 0, wire::kPayloadSize); }

 private:
  ProducerSetup setup_;
  std::optional<Streamer> streamer_;
  bool ended_ = false;  // "join" saw the session end
  Blocks blocks_{2};
  int tag_ = 0;
  Blocks fresh_{1};
};

// The answer to a "wait session" command: 1 once a session streams.
ScriptedHost::Values session_began();

}  // namespace mirvo::test
