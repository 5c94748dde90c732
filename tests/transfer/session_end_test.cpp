// The moment a streaming session ends, repeated many times in one host.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "producer_host.h"
#include "producer_script.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

constexpr int rounds = 100;
constexpr int blocks_per_session = 3;
const char *const end_of_data_hex = "02 00 00 00 00 00 00 00 00 00 00 00";

// Streams one session per "stream": waits for the session, posts a few
// blocks and ends it with MIRVOtransferClose.
int streaming_host() {
  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit("session-end") != 0) return 10;
  std::vector<char> buffer(wire::kMessageSize);
  char *block = buffer.data() + wire::kControlSize;
  return ScriptedHost::serve({{"stream", [&] {
                                 if (!wait_for_session()) return ScriptedHost::Values{11};
                                 for (int i = 0; i < blocks_per_session; ++i) {
                                   std::memset(block, i, wire::kPayloadSize);
                                   if (MIRVOtransferTxData(block, 0, wire::kPayloadSize) != 0)
                                     return ScriptedHost::Values{12};
                                 }
                                 MIRVOtransferClose();
                                 return ScriptedHost::Values{0};
                               }}});
}

// A data connection taken over by a bye handler answers its first command
// like a CMD_NOOP and then closes: INIT and READ must be answered too.
std::optional<Peer> session_on_new_connection() {
  auto peer = Peer::connect(3001);
  if (!peer || !peer->send(command(wire::kCmdNoop)) || !peer->read(12)) return std::nullopt;
  if (!peer->send(command(wire::kCmdInit)) || !peer->read(12)) return std::nullopt;
  if (!peer->send(command(wire::kCmdRead))) return std::nullopt;
  return peer;
}

std::string host_output(const HostProcess &host) { return host.out() + host.err(); }

// Close after the last block must send its end-of-data message in this
// session, not leave it to open the next one. The server reconnects as soon
// as it sees the close, while the ending session's bye handler may still be
// waiting in its accept: the new connection must reach the sender thread.
TEST(SessionEnd, CloseAfterTheLastBlockThenReconnectAtOnce) {
  ScriptedHost host([] { return streaming_host(); });
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host.send("stream");
    auto peer = session_on_new_connection();
    ASSERT_TRUE(peer) << "the new connection was not served as a data connection\n"
                      << host_output(host);
    for (int i = 0; i < blocks_per_session; ++i) ASSERT_TRUE(peer->read(wire::kMessageSize));
    auto end = peer->read(12);
    ASSERT_TRUE(end) << "the end-of-data message was left for the next session";
    EXPECT_EQ(hex(*end), end_of_data_hex);
    Bytes extra;
    ASSERT_TRUE(peer->closed_by_library(library_limit, &extra));
    EXPECT_TRUE(extra.empty()) << hex(extra);
    ASSERT_EQ(host.answer(), 0) << host_output(host);
  }
  EXPECT_EQ(host.quit(), 0) << host_output(host);
}

// How the server's session fails before it reconnects.
enum class Failure { write_fails, reset, bye };

std::ostream &operator<<(std::ostream &out, Failure failure) {
  switch (failure) {
    case Failure::write_fails: return out << "WriteFails";
    case Failure::reset: return out << "Reset";
    case Failure::bye: return out << "Bye";
  }
  return out;
}

// A producer that learns of its session's end as soon as the library says
// so, and answers at that moment.
int failing_sessions_host() {
  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit("session-end") != 0) return 10;
  std::optional<Streamer> streamer;
  Blocks blocks(1);
  using Values = ScriptedHost::Values;
  return ScriptedHost::serve({
      {"wait session", session_began},
      // Blocks from a thread of their own until the sender is stuck in a
      // write the server does not read.
      {"stall",
       [&] {
         streamer.reset();
         streamer.emplace(1 << 20);
         return Values{streamer->wait_stalled(200ms)};
       }},
      // The bye ends the session after the block that finds it asked for,
      // which may be the second one after the bye's reply.
      {"post until the end",
       [&] {
         const auto deadline = std::chrono::steady_clock::now() + library_limit;
         while (MIRVOtransferStatus() != 0 && std::chrono::steady_clock::now() < deadline)
           MIRVOtransferTxData(blocks.block(0), 0, 1);
         return Values{MIRVOtransferStatus() == 0};
       }},
      // Spins on the status, so that the answer follows its drop at once.
      {"wait end",
       [&] {
         const auto deadline = std::chrono::steady_clock::now() + library_limit;
         while (MIRVOtransferStatus() != 0) {
           if (std::chrono::steady_clock::now() >= deadline) return Values{0};
           sched_yield();
         }
         if (streamer) streamer->stop();
         return Values{1};
       }},
  });
}

// Ends the session streaming on `data` in the way of `failure` and waits
// for the producer to be told; false (with a message) when a step failed.
::testing::AssertionResult fail_session(ScriptedHost &host, Peer &data, Failure failure) {
  switch (failure) {
    case Failure::write_fails:
      data.hold_back();
      if (host.run("stall") != 1)
        return ::testing::AssertionFailure() << "the sender never got stuck";
      data.reset();
      break;
    case Failure::reset: data.reset(); break;
    case Failure::bye: {
      const auto reply = say_bye(wire::kCmdNoop);
      if (!reply) return ::testing::AssertionFailure() << "no reply to the bye";
      if (host.run("post until the end") != 1)
        return ::testing::AssertionFailure() << "the bye did not end the session";
      break;
    }
  }
  if (host.run("wait end") != 1)
    return ::testing::AssertionFailure() << "the producer was never told the session ended";
  return ::testing::AssertionSuccess();
}

class FailedSession : public ::testing::TestWithParam<Failure> {};

// The server reconnects the moment the producer learns that its session
// ended: that connection is the next data connection every time, never a
// late bye of the session that ended.
TEST_P(FailedSession, ServerReconnectingAtOnceGetsTheNextSession) {
  ScriptedHost host([] { return failing_sessions_host(); });
  auto data = start_streaming();
  ASSERT_TRUE(data);
  ASSERT_EQ(host.run("wait session"), 1);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(fail_session(host, *data, GetParam())) << host_output(host);
    data = session_on_new_connection();
    ASSERT_TRUE(data) << "the new connection was not served as a data connection\n"
                      << host_output(host);
    ASSERT_EQ(host.run("wait session"), 1) << host_output(host);
  }
  EXPECT_EQ(host.quit(), 0) << host_output(host);
}

INSTANTIATE_TEST_SUITE_P(SessionEnd, FailedSession,
                         ::testing::Values(Failure::write_fails, Failure::reset, Failure::bye),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace mirvo::test
