// The moment a streaming session ends, repeated many times in one host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "scripted_host.h"

namespace mirvo::test {
namespace {

constexpr int rounds = 100;
constexpr int blocks_per_session = 3;
constexpr Millis session_limit = 20s;
const char *const end_of_data_hex = "02 00 00 00 00 00 00 00 00 00 00 00";

// Streams one session per "stream": waits for the session, posts a few
// blocks and ends it with MIRVOtransferClose.
int streaming_host() {
  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit("session-end") != 0) return 10;
  std::vector<char> buffer(MIRVO_MESSAGE_SIZE);
  char *block = buffer.data() + MIRVO_CONTROL_SIZE;
  return ScriptedHost::serve(
      {{"stream", [&] {
          if (!eventually([] { return MIRVOtransferStatus() == 1; }, session_limit))
            return ScriptedHost::Values{11};
          for (int i = 0; i < blocks_per_session; ++i) {
            std::memset(block, i, MIRVO_PAYLOAD_SIZE);
            if (MIRVOtransferTxData(block, 0, MIRVO_PAYLOAD_SIZE) != 0)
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
  if (!peer || !peer->send(command(CMD_NOOP)) || !peer->read(12)) return std::nullopt;
  if (!peer->send(command(CMD_INIT)) || !peer->read(12)) return std::nullopt;
  if (!peer->send(command(CMD_READ))) return std::nullopt;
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
    for (int i = 0; i < blocks_per_session; ++i)
      ASSERT_TRUE(peer->read(MIRVO_MESSAGE_SIZE, session_limit));
    auto end = peer->read(12, session_limit);
    ASSERT_TRUE(end) << "the end-of-data message was left for the next session";
    EXPECT_EQ(hex(*end), end_of_data_hex);
    Bytes extra;
    ASSERT_TRUE(peer->closed_by_library(session_limit, &extra));
    EXPECT_TRUE(extra.empty()) << hex(extra);
    ASSERT_EQ(host.answer(), 0) << host_output(host);
  }
  EXPECT_EQ(host.quit(), 0) << host_output(host);
}

}  // namespace
}  // namespace mirvo::test
