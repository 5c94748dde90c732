// The receiver library against the real producer library: whole sessions,
// the bye in its forms, and CMD_EXIT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "mirvoreceive.h"
#include "producer_host.h"
#include "rx_handle.h"
#include "thread_state.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Message = std::vector<unsigned char>;

::testing::AssertionResult carries_block(const void *payload, int tag) {
  if (payload == nullptr) return ::testing::AssertionFailure() << "no payload (tag " << tag << ")";
  const auto *bytes = static_cast<const std::uint8_t *>(payload);
  for (int j = 0; j < MIRVO_RX_PAYLOAD_SIZE; ++j)
    if (bytes[j] != pattern(tag, j))
      return ::testing::AssertionFailure()
             << "tag " << tag << ": payload byte " << j << " is " << hex({bytes[j]})
             << ", expected " << hex({pattern(tag, j)});
  return ::testing::AssertionSuccess();
}

// Receives the blocks tagged 0 .. count-1 of a session.
void expect_blocks(const RxHandle &rx, int count) {
  Message buffer(MIRVO_RX_MESSAGE_SIZE);
  for (int tag = 0; tag < count; ++tag) {
    const void *payload = nullptr;
    ASSERT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), &payload)),
              "MIRVO_RX_BLOCK")
        << "block " << tag << "; " << rx.why();
    EXPECT_EQ(payload, buffer.data() + MIRVO_RX_HEADER_SIZE);
    ASSERT_TRUE(carries_block(payload, tag));
  }
}

void start_session(const RxHandle &rx) {
  ASSERT_EQ(result_name(connect_when_listening(rx)), "MIRVO_RX_OK") << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
}

// After CMD_EXIT the producer's sender answers nobody: a new connection
// waits for its CMD_INIT reply in vain.
void expect_sender_ended() {
  RxHandle late(300);
  EXPECT_EQ(result_name(mirvo_rx_connect(late)), "MIRVO_RX_ERR_TIMEOUT") << late.why();
}

TEST(ReceiveFromProducer, EveryBlockInOrderThenEndOfDataThenClose) {
  constexpr int kBlocks = 40;
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("test-producer") != 0) return 10;
    if (!wait_for_session(20s)) return 11;
    Blocks blocks(2);
    int accepted = 0;
    for (int tag = 0; tag < kBlocks; ++tag) {
      fill(blocks.block(tag % 2), tag);
      if (MIRVOtransferTxData(blocks.block(tag % 2), 0, wire::kPayloadSize) != 0) break;
      ++accepted;
    }
    MIRVOtransferClose();
    ScriptedHost::serve({{"accepted", [accepted] { return ScriptedHost::Values{accepted}; }}}, 30s);
    return 0;
  });
  RxHandle rx;
  start_session(rx);
  char address[MIRVO_RX_ADDRESS_SIZE];
  EXPECT_EQ(result_name(when_listening(
                [&] { return mirvo_rx_query_address(rx, address, sizeof address); })),
            "MIRVO_RX_OK")
      << rx.why();
  EXPECT_STREQ(address, "test-producer");

  expect_blocks(rx, kBlocks);
  Message buffer(MIRVO_RX_MESSAGE_SIZE);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_END")
      << rx.why();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
              "MIRVO_RX_CLOSED")
        << rx.why();
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
  EXPECT_EQ(host.run("accepted"), kBlocks);

  std::uint64_t discarded = 99;
  EXPECT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_OK") << "no session to end";
  EXPECT_EQ(discarded, 0u);
  EXPECT_EQ(result_name(mirvo_rx_exit(rx)), "MIRVO_RX_OK") << rx.why();
  expect_sender_ended();
  EXPECT_EQ(host.quit(), 0) << host.out();
}

// A producer that streams for as long as each session lasts; "session"
// answers how many blocks the session took once it ended (-1: no session).
int stream_sessions() {
  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit("test-producer") != 0) return 10;
  return ScriptedHost::serve({{"session", [] {
                                 if (!wait_for_session(20s)) return ScriptedHost::Values{-1};
                                 Streamer streamer(1000000);
                                 streamer.join();
                                 if (!wait_for_session_end()) return ScriptedHost::Values{-1};
                                 return ScriptedHost::Values{streamer.returned()};
                               }}});
}

TEST(ReceiveFromProducer, ByeEndsEachSessionAndNoBlockGoesMissing) {
  ScriptedHost host(stream_sessions);
  RxHandle rx;
  for (const int taken : {10, 3}) {
    host.send("session");
    start_session(rx);
    expect_blocks(rx, taken);
    std::uint64_t discarded = 0;
    ASSERT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_OK") << rx.why();
    EXPECT_EQ(mirvo_rx_fd(rx), -1);
    // Every block the producer was told had gone out arrived.
    EXPECT_EQ(host.answer(), taken + static_cast<int>(discarded)) << discarded << " discarded";
  }
  EXPECT_EQ(result_name(mirvo_rx_exit(rx)), "MIRVO_RX_OK") << rx.why();
  expect_sender_ended();
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// TCP_QUICKACK as the data connection reports it: 1 while quick ACKs are on.
int quick_ack(int fd) {
  int on = -1;
  socklen_t size = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, &size) != 0) return -1;
  return on;
}

// Linux leaves quick-ACK mode by itself (delayed-ACK timers, traffic that
// looks interactive); clearing it by hand stands for that. Each read of the
// data connection must turn it back on, or a producer with small socket
// buffers waits for every delayed ACK.
TEST(ReceiveFromProducer, EveryReceiveTurnsQuickAcksBackOn) {
  constexpr int kBlocks = 8;
  ScriptedHost host(stream_sessions);
  RxHandle rx;
  host.send("session");
  start_session(rx);
  const int fd = mirvo_rx_fd(rx);
  ASSERT_GE(fd, 0);
  Message buffer(MIRVO_RX_MESSAGE_SIZE);
  for (int tag = 0; tag < kBlocks; ++tag) {
    const int off = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    if (quick_ack(fd) != 0) GTEST_SKIP() << "this kernel does not report TCP_QUICKACK";
    const void *payload = nullptr;
    ASSERT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), &payload)),
              "MIRVO_RX_BLOCK")
        << "block " << tag << "; " << rx.why();
    ASSERT_TRUE(carries_block(payload, tag));
    EXPECT_EQ(quick_ack(fd), 1) << "TCP_QUICKACK after receiving block " << tag
                                << " (1: quick ACKs on, 0: delayed)";
  }
  std::uint64_t discarded = 0;
  ASSERT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(host.answer(), kBlocks + static_cast<int>(discarded)) << discarded << " discarded";
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// The bye that keeps the data connection open: the producer's next block and
// everything already on the way still arrive, in order, then the close. The
// same after a stop: once the bye is out, a stop does not cut the drain short.
TEST(ReceiveFromProducer, RequestedByeReceivesEveryBlockTheProducerSent) {
  struct Case {
    int taken;
    bool stopped;
  };
  ScriptedHost host(stream_sessions);
  RxHandle rx;
  for (const Case c : {Case{10, false}, Case{0, false}, Case{25, true}}) {
    SCOPED_TRACE(testing::Message() << c.taken << " blocks, stopped " << c.stopped);
    RxHandle fresh;
    const RxHandle &session = c.stopped ? fresh : rx;
    host.send("session");
    start_session(session);
    expect_blocks(session, c.taken);
    if (c.stopped) {
      EXPECT_EQ(result_name(mirvo_rx_stop(session)), "MIRVO_RX_OK");
    }
    ASSERT_EQ(result_name(mirvo_rx_request_bye(session)), "MIRVO_RX_OK") << session.why();
    EXPECT_EQ(result_name(mirvo_rx_request_bye(session)), "MIRVO_RX_OK") << "a second is a no-op";
    Message buffer(MIRVO_RX_MESSAGE_SIZE);
    int tag = c.taken;
    int code = MIRVO_RX_BLOCK;
    // The socket buffers hold a few dozen blocks; far fewer than this bound.
    for (int messages = 0; messages < 10000; ++messages) {
      const void *payload = nullptr;
      code = mirvo_rx_receive(session, buffer.data(), buffer.size(), &payload);
      if (code != MIRVO_RX_BLOCK && code != MIRVO_RX_END) break;
      if (code == MIRVO_RX_BLOCK) {
        ASSERT_TRUE(carries_block(payload, tag++));
      }
    }
    EXPECT_EQ(result_name(code), "MIRVO_RX_CLOSED") << session.why();
    EXPECT_EQ(mirvo_rx_fd(session), -1);
    // Every block the producer was told had gone out arrived.
    EXPECT_EQ(host.answer(), tag);
  }
  EXPECT_EQ(result_name(mirvo_rx_exit(rx)), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// An end-of-data message that the producer sends without ending the
// session: the bye, after a moment's wait for a close, still ends it, while
// the producer streams on as fast as it can.
TEST(ReceiveFromProducer, ByeAfterAnEndOfDataMessageThatKeepsTheSessionOpen) {
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("test-producer") != 0) return 10;
    if (!wait_for_session(20s)) return 11;
    Blocks end(1);
    if (MIRVOtransferTxData(end.block(0), 0, 0) != 0) return 12;
    Streamer streamer(1000000);
    streamer.join();
    const int returned = streamer.returned();
    ScriptedHost::serve({{"returned", [returned] { return ScriptedHost::Values{returned}; }}}, 30s);
    return 0;
  });
  RxHandle rx;
  start_session(rx);
  Message buffer(MIRVO_RX_MESSAGE_SIZE);
  ASSERT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_END")
      << rx.why();
  std::uint64_t discarded = 0;
  EXPECT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(host.run("returned"), static_cast<int>(discarded));
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// The session ends after the producer's next block, which the bye discards.
TEST(ReceiveFromProducer, ByeFromAnotherThreadWakesAWaitingReceive) {
  ScriptedProducer producer(true);
  RxHandle rx(20000);
  start_session(rx);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  ASSERT_EQ(producer.run(ScriptedProducer::post_block), 0);
  expect_blocks(rx, 1);

  std::atomic<pid_t> receiving = 0;
  auto waiting = std::async(std::launch::async, [&rx, &receiving] {
    Message buffer(MIRVO_RX_MESSAGE_SIZE);
    receiving = ::gettid();
    return mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr);
  });
  EXPECT_TRUE(eventually([&] { return blocked_in_poll(receiving); }, library_limit,
                         "the receive blocked in poll"));
  std::uint64_t discarded = 0;
  auto bye = std::async(std::launch::async, [&] { return mirvo_rx_bye(rx, &discarded); });
  ASSERT_TRUE(producer.host().wait_for_out("ByeHandler ending")) << producer.host().out();
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_EQ(result_name(bye.get()), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(discarded, 1u);
  EXPECT_EQ(result_name(waiting.get()), "MIRVO_RX_CLOSED") << rx.why();
  EXPECT_EQ(producer.run(ScriptedProducer::status), 0);
  EXPECT_EQ(producer.quit(), 0);
}

// A stopped handle still ends its session with a bye, which the producer
// sees and answers.
TEST(ReceiveFromProducer, StopEndsAWaitingReceiveAndTheByeStillGoesOut) {
  ScriptedProducer producer(true);
  RxHandle rx(0);
  start_session(rx);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  std::atomic<pid_t> receiving = 0;
  auto waiting = std::async(std::launch::async, [&rx, &receiving] {
    Message buffer(MIRVO_RX_MESSAGE_SIZE);
    receiving = ::gettid();
    return mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr);
  });
  EXPECT_TRUE(eventually([&] { return blocked_in_poll(receiving); }, library_limit,
                         "the receive blocked in poll"));
  EXPECT_EQ(result_name(mirvo_rx_stop(rx)), "MIRVO_RX_OK");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result_name(waiting.get()), "MIRVO_RX_CLOSED") << rx.why();
  EXPECT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_ERR_STOPPED");
  std::uint64_t discarded = 0;
  auto bye = std::async(std::launch::async, [&] { return mirvo_rx_bye(rx, &discarded); });
  ASSERT_TRUE(producer.host().wait_for_out("ByeHandler ending")) << producer.host().out();
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_EQ(result_name(bye.get()), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(discarded, 1u);
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
  EXPECT_EQ(producer.quit(), 0);
}

TEST(ReceiveFromProducer, ByeWhileTheProducerPostsNothingTimesOut) {
  ScriptedProducer producer(false);
  RxHandle rx(500);
  start_session(rx);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  std::uint64_t discarded = 0;
  EXPECT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_ERR_TIMEOUT");
  EXPECT_NE(rx.why().find("the producer kept the session open for 0.5 s after the bye"),
            std::string::npos)
      << rx.why();
  EXPECT_EQ(mirvo_rx_fd(rx), -1) << "the data connection is closed all the same";
  EXPECT_EQ(producer.quit(), 0);
}

TEST(ReceiveFromProducer, RequestedByeWhileTheProducerPostsNothingTimesOut) {
  ScriptedProducer producer(false);
  RxHandle rx(500);
  start_session(rx);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  ASSERT_EQ(result_name(mirvo_rx_request_bye(rx)), "MIRVO_RX_OK") << rx.why();
  Message buffer(MIRVO_RX_MESSAGE_SIZE);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_ERR_TIMEOUT");
  EXPECT_NE(rx.why().find("the producer kept the session open for 0.5 s after the bye"),
            std::string::npos)
      << rx.why();
  // Past the deadline the session is the bye's to end: it counts and closes.
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_ERR_TIMEOUT");
  std::uint64_t discarded = 1;
  EXPECT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
  EXPECT_EQ(discarded, 0u) << "nothing came after the bye";
  EXPECT_EQ(mirvo_rx_fd(rx), -1) << "the bye's deadline ends the session";
  EXPECT_EQ(producer.quit(), 0);
}

TEST(ReceiveFromProducer, ExitOnTheCommandConnection) {
  ScriptedProducer producer(false);
  RxHandle rx;
  ASSERT_EQ(result_name(connect_when_listening(rx)), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(result_name(mirvo_rx_noop(rx)), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(result_name(mirvo_rx_exit(rx)), "MIRVO_RX_OK") << rx.why();
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
  EXPECT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_ERR_STATE");
  expect_sender_ended();
  EXPECT_EQ(producer.quit(), 0);
}

}  // namespace
}  // namespace mirvo::test
