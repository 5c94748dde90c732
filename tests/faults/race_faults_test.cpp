// Races between the server's and the producer's own ways of ending a
// session, and settings changed while blocks flow.
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.h"
#include "wire_protocol.h"

namespace mirvo::test::faults {
namespace {

using Got = MessageReader::Got;

class ByeAtRandomMoments : public ::testing::TestWithParam<bool> {};

// Each session ends with a bye that lands after a few blocks or while the
// producer is held up by a server that does not read. Read to its end, a
// session delivers every block the producer was told went out, in overlap
// mode too: a post the session will not send is refused.
TEST_P(ByeAtRandomMoments, EverySessionDeliversWhatTheProducerWasTold) {
  const bool overlap = GetParam();
  FaultHost host({.overlap = overlap, .across_sessions = true});
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  host.go();
  const unsigned seed = overlap ? 1103u : 1101u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<Session> sessions;
  for (int s = 0; s < 30; ++s) {
    SCOPED_TRACE("session " + std::to_string(s));
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    MessageReader reader(*peer);
    const int moment = std::uniform_int_distribution<int>(0, 15)(random);
    if (moment < 8) {
      for (int i = 0; i < moment; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * (moment - 8)));
    }
    const auto reply = say_bye(wire::kCmdNoop);
    ASSERT_TRUE(reply) << "no bye reply";
    EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
    ASSERT_TRUE(reader.drain()) << reader.problem();
    sessions.push_back(reader.session());
  }
  const auto view = host.halt();
  ASSERT_TRUE(view);
  EXPECT_TRUE(matches_producer(*view, sessions));
  expect_healthy(host, idle);
}

INSTANTIATE_TEST_SUITE_P(Faults, ByeAtRandomMoments, ::testing::Bool(), [](const auto &param_info) {
  return std::string(param_info.param ? "Overlap" : "NoOverlap");
});

// A second producer thread calls MIRVOtransferClose at random moments: while
// a block is sent, while the loop waits for one, between a block's post and
// its taking, between sessions. Every session ends, and delivers every block
// whose call returned 0 and none whose call returned -1.
TEST(Faults, CloseRacingWithBlocks) {
  FaultHost host({.across_sessions = true, .racing_close = true, .seed = 2207});
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  host.go();
  std::vector<Session> sessions;
  // Short sessions, many of them: the losing moments are a microsecond wide.
  for (int s = 0; s < 200; ++s) {
    SCOPED_TRACE("session " + std::to_string(s));
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    MessageReader reader(*peer);
    ASSERT_TRUE(reader.drain()) << reader.problem();
    sessions.push_back(reader.session());
  }
  const auto view = host.halt();
  ASSERT_TRUE(view);
  EXPECT_TRUE(matches_producer(*view, sessions));
  int blocks = 0;
  for (const auto &session : sessions) blocks += static_cast<int>(session.stamps.size());
  EXPECT_GT(blocks, 0);
  expect_healthy(host, idle);
}

// Lines the host may print around streaming, whatever verbose says when.
bool known_line(const std::string &line) {
  static const std::regex patterns(
      "|( 0x[0-9a-f]{2}){1,8}"
      "|TcpWrite requests len=[0-9]+|TcpRead returns len=[0-9]+|recv returns -?[0-9]+; len=[0-9]+"
      "|TCP MIRVO transfer library build .*|TCP/IP server socket created for "
      "(Thread_Send|AddrHandler)"
      "|Waiting network connection request|Network connection (established|closed)|Session "
      "initialized"
      "|Thread_Send (running|waiting|finishing)|TransferTxWait "
      "(waiting|complete)|MIRVOtransferTxData sending"
      "|Sent 16372 bytes to server|TcpWrite at location [2-6]: sent REPLY_(OK|NOREAD)"
      "|TcpRead at location 1: received 0x[0-9a-f]+|ByeHandler (starting|ending)|at ByeHandler "
      "location [1-3]"
      "|at AddrHandler location [1-6]|Supplied address faults-producer to MIRVO server|AddrHandler "
      "starting"
      "|faults: verbose (on|off)");
  return std::regex_match(line, patterns);
}

// Verbose flips every few hundred microseconds while blocks flow: every line
// comes out whole, and the last setting holds from the next block on.
TEST(Faults, VerboseToggledWhileStreaming) {
  FaultHost host({.toggle_verbose = true, .seed = 3301});
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(host.run(Step::wait_session), 1);
  MessageReader reader(*peer);
  bool drained = false;
  host.go();
  {
    std::jthread drainer([&] { drained = reader.drain(60s); });
    EXPECT_TRUE(eventually([&] { return host.returned().value_or(0) >= 300; }, 30s));
    EXPECT_EQ(host.run(Step::verbose_off), 1);
    const int quiet_from = host.returned().value_or(0);
    EXPECT_TRUE(eventually([&] { return host.returned().value_or(0) >= quiet_from + 20; }, 20s));
    EXPECT_EQ(host.run(Step::verbose_on), 1);
    const auto reply = say_bye();
    EXPECT_TRUE(reply) << "no bye reply";
  }
  EXPECT_TRUE(drained) << reader.problem();
  const auto view = host.halt();
  ASSERT_TRUE(view);
  EXPECT_TRUE(matches_producer(*view, {reader.session()}));
  expect_healthy(host, idle);

  const std::string out = host.process().out();
  const auto off = out.find(std::string("\n") + verbose_off_marker + "\n");
  const auto on = out.find(std::string("\n") + verbose_on_marker + "\n");
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(on, std::string::npos);
  // Lines that start after the off marker's line and before the on marker.
  const std::size_t quiet_from = off + std::strlen(verbose_off_marker) + 2, quiet_to = on;
  std::istringstream lines(out);
  std::string line;
  std::size_t at = 0;
  int torn = 0;
  while (std::getline(lines, line)) {
    const bool quiet_part = at >= quiet_from && at <= quiet_to;
    at += line.size() + 1;
    const bool trace =
        line.empty() || line.rfind(" 0x", 0) == 0 || line.rfind("TcpWrite requests len=", 0) == 0;
    if (!known_line(line) && ++torn <= 5)
      ADD_FAILURE() << "line not whole or unknown: \"" << line << "\"";
    if (quiet_part && !trace)
      ADD_FAILURE() << "verbose line while verbose was off: \"" << line << "\"";
  }
  const std::string loud = out.substr(on);
  EXPECT_NE(loud.find("\nThread_Send running\n"), std::string::npos)
      << "verbose on did not take effect";
  EXPECT_NE(loud.find("\nSent 16372 bytes to server\n"), std::string::npos)
      << "verbose on did not take effect";
}

}  // namespace
}  // namespace mirvo::test::faults
