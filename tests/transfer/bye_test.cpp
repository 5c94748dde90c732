// The bye connection: a second connection to the data port during a
// session, seen from the server's side.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "host_process.h"
#include "peer.h"
#include "producer_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using Step = ScriptedProducer;

// A bye message whose every byte but the command can be recognised in the reply.
Bytes bye_message(std::uint8_t code) {
  return {0x12, 0x34, 0x56, code, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
}

// A producer host with a streaming session on `data`.
class ByeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = start_streaming();
    ASSERT_TRUE(data);
    ASSERT_EQ(producer.run(Step::wait_session), 1);
  }
  void TearDown() override { EXPECT_EQ(producer.quit(), 0) << out() << producer.host().err(); }

  std::string out() { return producer.host().out(); }
  bool wait_for_out(std::string_view text, Millis limit = library_limit) {
    return producer.host().wait_for_out(text, limit);
  }

  // The next block ends the session: it arrives, then the connection closes.
  void expect_last_block(Peer &peer, int tag) {
    EXPECT_EQ(producer.run(Step::post_block), 0);
    EXPECT_TRUE(is_data_message(peer.read(wire::kMessageSize), tag));
    Bytes extra;
    EXPECT_TRUE(peer.closed_by_library(library_limit, &extra)) << "the session did not end";
    EXPECT_TRUE(extra.empty()) << extra.size() << " bytes after the last block";
    EXPECT_EQ(producer.run(Step::status), 0);
  }

  // A block that goes out while the session stays open.
  void expect_block_session_on(Peer &peer, int tag) {
    EXPECT_EQ(producer.run(Step::post_block), 0);
    EXPECT_TRUE(is_data_message(peer.read(wire::kMessageSize), tag));
    EXPECT_TRUE(peer.silent_for(300ms)) << "the session ended";
    EXPECT_EQ(producer.run(Step::status), 1);
  }

  // A fresh data connection is served normally.
  void expect_new_session(int tag) {
    auto next = start_streaming();
    ASSERT_TRUE(next);
    ASSERT_EQ(producer.run(Step::wait_session), 1);
    expect_block_session_on(*next, tag);
  }

  ScriptedProducer producer{true};
  std::optional<Peer> data;
};

// Whatever the bye message says (CMD_EXIT too), it only ends the session,
// after the next block: with nothing posted the session stays open.
class ByeMessage : public ByeTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ByeMessage, EndsTheSessionAfterTheNextBlock) {
  auto bye = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(bye);
  ASSERT_TRUE(bye->send(bye_message(GetParam())));
  auto reply = bye->read(wire::kControlSize);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 a1 a2 a3 a4 a5 a6 a7 a8");
  EXPECT_TRUE(bye->closed_by_library());
  ASSERT_TRUE(wait_for_out("ByeHandler ending\n"));

  EXPECT_TRUE(data->silent_for(500ms)) << "the session ended before the next block";
  EXPECT_EQ(producer.run(Step::status), 1);
  expect_last_block(*data, 0);
  EXPECT_EQ(producer.run(Step::post_block), -1) << "posted after the session";
  expect_new_session(2);
}

INSTANTIATE_TEST_SUITE_P(Bye, ByeMessage, ::testing::Values(0x00, 0x02, 0xff),
                         [](const auto &param_info) {
                           return "Code" + std::to_string(param_info.param);
                         });

TEST_F(ByeTest, SilentByeTimesOutAndStillEndsTheSession) {
  auto bye = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(bye);
  const auto start = Clock::now();
  auto reply = bye->read(wire::kControlSize);
  ASSERT_TRUE(reply);
  EXPECT_GE(Clock::now() - start, 4s);
  EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_NE(out().find("TcpRead error in ByeHandler at location 1: code 0x1000a\n"),
            std::string::npos)
      << out();
  ASSERT_TRUE(wait_for_out("ByeHandler ending\n"));
  expect_last_block(*data, 0);
}

TEST_F(ByeTest, ConnectAndCloseStillEndsTheSession) {
  auto bye = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(bye);
  bye->close();
  EXPECT_TRUE(wait_for_out("TcpRead error in ByeHandler at location 1: code 0x")) << out();
  ASSERT_TRUE(wait_for_out("ByeHandler ending\n"));
  EXPECT_TRUE(data->silent_for(300ms));
  expect_last_block(*data, 0);
  expect_new_session(1);
}

// Only the data connection's peer may say bye; others are turned away and
// the handler goes on waiting.
TEST_F(ByeTest, ByeFromAnotherAddressIsRefused) {
  auto other = Peer::connect(wire::kDataPort, library_limit, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(bye_message(0)));
  Bytes extra;
  EXPECT_TRUE(other->closed_by_library(library_limit, &extra));
  EXPECT_TRUE(extra.empty()) << "reply to a stranger: " << hex(extra);
  EXPECT_TRUE(wait_for_out("ByeHandler refused connection from 127.0.0.2\n")) << out();
  expect_block_session_on(*data, 0);
  expect_block_session_on(*data, 1);

  auto reply = say_bye(0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(wait_for_out("ByeHandler ending\n"));
  expect_last_block(*data, 2);
}

// A connection after the bye waits in the backlog and is then served as
// the next data connection.
TEST_F(ByeTest, FurtherConnectionIsServedAfterTheSession) {
  ASSERT_TRUE(say_bye(0));
  ASSERT_TRUE(wait_for_out("ByeHandler ending\n"));
  auto further = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(further);
  ASSERT_TRUE(further->send(command(wire::kCmdInit, 0x77)));
  EXPECT_TRUE(further->silent_for(500ms)) << "answered during the session";
  expect_last_block(*data, 0);

  auto reply = further->read(wire::kControlSize);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 77 77 77 77 77 77 77 77");
  EXPECT_TRUE(eventually([&] { return count_of(out(), "Session initialized\n") == 2; })) << out();
  ASSERT_TRUE(further->send(command(wire::kCmdRead)));
  ASSERT_EQ(producer.run(Step::wait_session), 1);
  expect_block_session_on(*further, 1);
}

// The data connection ends first: the handler is stopped and leaves the
// next connection to the sender thread.
TEST_F(ByeTest, SessionEndingFirstLeavesTheNextConnectionToTheSender) {
  ASSERT_TRUE(wait_for_out("ByeHandler starting\n"));
  producer.run(Step::close_session);
  auto end = data->read(wire::kControlSize);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(data->closed_by_library());

  auto next = start_streaming();
  ASSERT_TRUE(next);
  ASSERT_EQ(producer.run(Step::wait_session), 1);
  EXPECT_EQ(count_of(out(), "Session initialized\n"), 2);
  expect_block_session_on(*next, 0);
  auto reply = say_bye(0);
  ASSERT_TRUE(reply) << "the next session's handler did not answer";
  ASSERT_TRUE(wait_for_out("ByeHandler ending\n"));
  expect_last_block(*next, 1);
}

// A bye still being read when the data connection ends gets no reply, and
// its stopped handler leaves the next session alone past its 5-second read.
TEST_F(ByeTest, ByeBeingReadWhenTheSessionEndsIsClosedWithoutReply) {
  auto bye = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(bye);
  const auto connected = Clock::now();
  ASSERT_TRUE(wait_for_out("at ByeHandler location 1\n"));
  producer.run(Step::close_session);
  auto end = data->read(wire::kControlSize);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(data->closed_by_library());
  Bytes extra;
  EXPECT_TRUE(bye->closed_by_library(library_limit, &extra)) << "the bye connection was left open";
  EXPECT_TRUE(extra.empty()) << "reply after the session ended: " << hex(extra);

  auto next = start_streaming();
  ASSERT_TRUE(next);
  ASSERT_EQ(producer.run(Step::wait_session), 1);
  std::this_thread::sleep_until(connected + 6s);
  expect_block_session_on(*next, 0);
  expect_block_session_on(*next, 1);
  EXPECT_EQ(out().find("TcpRead error in ByeHandler"), std::string::npos) << out();
}

// A bye peer that trickles one byte every 3 s would keep a read with a
// time-out per chunk alive for half a minute: the session's end and the
// next session must not wait for it.
TEST_F(ByeTest, TricklingByeDelaysNeitherTheSessionEndNorTheNextSession) {
  // Well inside the trickle's half minute, and room for a slow build.
  constexpr Millis prompt = 3 * reply_limit;
  auto bye = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(bye);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int sent = 0; sent < wire::kControlSize - 1 && !stop; ++sent) {
      if (!bye->send({0x00})) return;
      for (int tick = 0; tick < 30 && !stop; ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(wait_for_out("at ByeHandler location 1\n"));
  producer.run(Step::close_session);
  auto end = data->read(wire::kControlSize);
  EXPECT_TRUE(end);
  EXPECT_TRUE(data->closed_by_library(prompt)) << "the session end waited for the bye peer";

  auto next = start_streaming(prompt);
  EXPECT_TRUE(next);
  EXPECT_EQ(producer.run(Step::wait_session, prompt), 1) << "the next session waited";
  stop = true;
  trickle.join();
  ASSERT_TRUE(next);
  expect_block_session_on(*next, 0);
  EXPECT_EQ(out().find("ByeHandler ending"), std::string::npos) << out();
}

// A bye from the data connection's peer that is reset at once, before or
// after its message: the address accept returned still identifies it, and
// its failed read still ends the session. Every one of many runs.
class ResetBye : public ByeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetBye, EndsTheSessionEveryTime) {
  const bool sends_first = GetParam();
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 0) {
      data = start_streaming();
      ASSERT_TRUE(data);
      ASSERT_EQ(producer.run(Step::wait_session), 1);
    }
    auto bye = Peer::connect(wire::kDataPort);
    ASSERT_TRUE(bye);
    if (sends_first) {
      ASSERT_TRUE(bye->send(command(wire::kCmdNoop)));
    }
    bye->reset();
    ASSERT_TRUE(eventually([&] { return count_of(out(), "ByeHandler ending\n") == run + 1; }))
        << out();
    ASSERT_NO_FATAL_FAILURE(expect_last_block(*data, run));
  }
  EXPECT_EQ(out().find("ByeHandler refused"), std::string::npos) << out();
}

INSTANTIATE_TEST_SUITE_P(Bye, ResetBye, ::testing::Bool(), [](const auto &param_info) {
  return param_info.param ? "MessageThenReset" : "ConnectThenReset";
});

}  // namespace
}  // namespace mirvo::test
