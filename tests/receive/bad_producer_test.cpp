// The receiver library against producers that misbehave, and against none:
// every case is a returned code with its cause, never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "fake_producer.h"
#include "rx_handle.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

Bytes data_message(std::uint8_t fill) {
  Bytes message(MIRVO_RX_MESSAGE_SIZE, fill);
  for (int i = 0; i < 4; ++i) message[i] = 0;
  for (int i = 4; i < 12; ++i) message[i] = 0x5A;
  return message;
}

const Bytes kEnd = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kReadRefused = {1, 0, 0, 0, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r'};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes prefix(const Bytes &bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

Bytes address_ack() {
  Bytes ack(24, 0);
  ack[0] = 0x01, ack[1] = 0x9E, ack[2] = 0xC6, ack[3] = 0xE2;
  return ack;
}

// Serves CMD_INIT, reads CMD_READ, then sends `stream` and closes.
FakeProducer::Script streams(Bytes stream) {
  return [stream](int fd) {
    if (answer_init(fd) && receive_bytes(fd, 12)) send_bytes(fd, stream);
  };
}

// What the case runs, up to the call that must fail.
enum class Stage { address, connect, receive };

struct FaultCase {
  const char *name;
  Stage stage;
  FakeProducer::Script script;
  int expected;          // result of the last call
  const char *cause;     // in the last error's text
  bool connection_kept;  // the data connection stays open afterwards
};

std::ostream &operator<<(std::ostream &out, const FaultCase &c) { return out << c.name; }

class BadProducer : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BadProducer, FailsWithItsCause) {
  const FaultCase &c = GetParam();
  FakeProducer producer(c.stage == Stage::address ? wire::kAddressPort : wire::kDataPort, c.script);
  RxHandle rx(1000);
  int result = MIRVO_RX_OK;
  switch (c.stage) {
    case Stage::address: {
      char text[MIRVO_RX_ADDRESS_SIZE];
      result = mirvo_rx_query_address(rx, text, sizeof text);
      break;
    }
    case Stage::connect: result = mirvo_rx_connect(rx); break;
    case Stage::receive: {
      ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
      ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
      std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
      do {
        result = mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr);
      } while (result == MIRVO_RX_BLOCK);
      break;
    }
  }
  EXPECT_EQ(result_name(result), result_name(c.expected)) << rx.why();
  EXPECT_NE(rx.why().find(c.cause), std::string::npos) << rx.why();
  EXPECT_EQ(mirvo_rx_fd(rx) >= 0, c.connection_kept);
}

const Bytes kBlock = data_message(0x33);

INSTANTIATE_TEST_SUITE_P(
    RxLibrary, BadProducer,
    ::testing::Values(
        FaultCase{"SilentPeerTimesOut", Stage::connect,
                  [](int fd) {
                    receive_bytes(fd, 12, 5s);
                    receive_bytes(fd, 1, 5s);
                  },
                  MIRVO_RX_ERR_TIMEOUT,
                  "timed out after 1.0 s waiting for the reply to CMD_INIT from 127.0.0.1:3001",
                  false},
        FaultCase{"GarbageInitReply", Stage::connect,
                  [](int fd) {
                    receive_bytes(fd, 12);
                    send_bytes(fd, Bytes(12, 'g'));
                  },
                  MIRVO_RX_ERR_PROTOCOL, "CMD_INIT answered with 0x67676767: 67 67 67 67", false},
        FaultCase{"InitRefused", Stage::connect,
                  [](int fd) {
                    receive_bytes(fd, 12);
                    send_bytes(fd, kReadRefused);
                  },
                  MIRVO_RX_ERR_REJECTED, "CMD_INIT answered with REPLY_FAIL (1)", false},
        FaultCase{"InitTailNotEchoed", Stage::connect,
                  [](int fd) {
                    receive_bytes(fd, 12);
                    send_bytes(fd, Bytes(12, 0));
                  },
                  MIRVO_RX_ERR_PROTOCOL, "malformed reply to CMD_INIT (bytes 4-11 not echoed)",
                  false},
        FaultCase{
            "ClosesInsideTheInitReply", Stage::connect,
            [](int fd) {
              receive_bytes(fd, 12);
              send_bytes(fd, Bytes(5, 0));
            },
            MIRVO_RX_ERR_TRUNCATED,
            "127.0.0.1:3001 closed the connection instead of answering CMD_INIT (5 of 12 bytes)",
            false},
        FaultCase{"ReadRefused", Stage::receive, streams(kReadRefused), MIRVO_RX_ERR_REJECTED,
                  "the producer refused CMD_READ (REPLY_FAIL): 01 00 00 00", true},
        FaultCase{"GarbageDataHeader", Stage::receive,
                  streams(concat({kBlock, Bytes(16384, 0x41)})), MIRVO_RX_ERR_PROTOCOL,
                  "block 1: malformed data message header: 41 41 41 41", false},
        FaultCase{"HeaderTailNotFill", Stage::receive,
                  streams(concat({prefix(kBlock, 11), Bytes(16373, 0)})), MIRVO_RX_ERR_PROTOCOL,
                  "block 0: malformed data message header: 00 00 00 00 5a 5a 5a 5a 5a 5a 5a 00",
                  false},
        FaultCase{"ClosesMidMessage", Stage::receive, streams(prefix(kBlock, 5000)),
                  MIRVO_RX_ERR_TRUNCATED,
                  "closed the connection in the middle of a data message (5000 of 16384 bytes)",
                  false},
        FaultCase{"ClosesInsideHeader", Stage::receive,
                  streams(concat({kBlock, prefix(kBlock, 6)})), MIRVO_RX_ERR_TRUNCATED,
                  "closed the connection inside a message header (6 of 12 bytes)", false},
        FaultCase{"SilentStreamTimesOut", Stage::receive,
                  [](int fd) {
                    if (answer_init(fd) && receive_bytes(fd, 12)) receive_bytes(fd, 1, 5s);
                  },
                  MIRVO_RX_ERR_TIMEOUT,
                  "timed out after 1.0 s waiting for the next data message from 127.0.0.1:3001",
                  true},
        FaultCase{"ResetWhileStreaming", Stage::receive,
                  [](int fd) {
                    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
                    linger option{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
                  },
                  MIRVO_RX_ERR_SYSTEM,
                  "failed while waiting for the next data message: Connection reset by peer",
                  false},
        FaultCase{"BadAddressAcknowledgement", Stage::address,
                  [](int fd) {
                    receive_bytes(fd, 24);
                    send_bytes(fd, Bytes(24, 0));
                  },
                  MIRVO_RX_ERR_PROTOCOL,
                  "malformed first acknowledgement from the address service: 00 00 00 00", false},
        FaultCase{"UnterminatedAddressRecord", Stage::address,
                  [](int fd) {
                    receive_bytes(fd, 24);
                    send_bytes(fd, concat({address_ack(), Bytes(80, 'A')}));
                  },
                  MIRVO_RX_ERR_PROTOCOL,
                  "malformed address record: no terminating zero in 80 bytes: 41 41", false},
        FaultCase{"AddressServiceClosesInsideTheRecord", Stage::address,
                  [](int fd) {
                    receive_bytes(fd, 24);
                    send_bytes(fd, concat({address_ack(), Bytes(30, 'A')}));
                  },
                  MIRVO_RX_ERR_TRUNCATED, "before sending the address record (30 of 80 bytes)",
                  false},
        FaultCase{"SilentAddressService", Stage::address,
                  [](int fd) { receive_bytes(fd, 24, 5s), receive_bytes(fd, 1, 5s); },
                  MIRVO_RX_ERR_TIMEOUT, "waiting for the first acknowledgement from 127.0.0.1:3000",
                  false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// End-of-data messages amid data messages, all in one write: every message
// boundary is kept, then the close is seen.
TEST(BadProducerStream, EndOfDataMessagesAmidBlocksKeepTheirBoundaries) {
  FakeProducer producer(wire::kDataPort, streams(concat({data_message(1), kEnd, data_message(2),
                                                         kEnd, kEnd, data_message(3)})));
  RxHandle rx(2000);
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE + 100);
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    const void *payload = nullptr;
    const int result = mirvo_rx_receive(rx, buffer.data(), buffer.size(), &payload);
    std::string entry = result_name(result);
    if (result == MIRVO_RX_BLOCK) {
      const auto *bytes = static_cast<const unsigned char *>(payload);
      const bool uniform = std::all_of(bytes, bytes + MIRVO_RX_PAYLOAD_SIZE,
                                       [&](unsigned char b) { return b == bytes[0]; });
      entry += " " + std::to_string(bytes[0]) + (uniform ? "" : " (mixed)");
    }
    seen.push_back(entry);
    if (result < 0 || result == MIRVO_RX_CLOSED) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"MIRVO_RX_BLOCK 1", "MIRVO_RX_END", "MIRVO_RX_BLOCK 2",
                                            "MIRVO_RX_END", "MIRVO_RX_END", "MIRVO_RX_BLOCK 3",
                                            "MIRVO_RX_CLOSED"}))
      << rx.why();
}

// A time-out inside a message keeps what arrived: the next call completes it.
TEST(BadProducerStream, TimeOutInsideAMessageKeepsTheStreamInStep) {
  std::atomic<bool> go{false};
  const Bytes block = data_message(7);
  FakeProducer producer(wire::kDataPort, [&](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12) || !send_bytes(fd, prefix(block, 9000))) return;
    eventually([&] { return go.load(); });
    send_bytes(fd, Bytes(block.begin() + 9000, block.end()));
    send_bytes(fd, kEnd);
  });
  RxHandle rx(300);
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_ERR_TIMEOUT");
  go = true;
  ASSERT_EQ(result_name(mirvo_rx_set_timeout(rx, 5000)), "MIRVO_RX_OK");
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_BLOCK")
      << rx.why();
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), block);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_END")
      << rx.why();
}

TEST(DataConnection, TakesTheReceiveBufferSizeAskedFor) {
  FakeProducer producer(wire::kDataPort, [](int fd) {
    if (answer_init(fd)) receive_bytes(fd, 1, 5s);
  });
  RxHandle rx(2000);
  ASSERT_EQ(result_name(mirvo_rx_set_receive_buffer(rx, 32768)), "MIRVO_RX_OK");
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  int size = 0;
  socklen_t length = sizeof size;
  ASSERT_EQ(::getsockopt(mirvo_rx_fd(rx), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_EQ(size, 2 * 32768) << "Linux doubles what was asked for";
}

TEST(NoProducer, EveryConnectingCallIsRefused) {
  RxHandle rx(1000);
  char text[MIRVO_RX_ADDRESS_SIZE];
  EXPECT_EQ(result_name(mirvo_rx_query_address(rx, text, sizeof text)), "MIRVO_RX_ERR_REFUSED");
  EXPECT_NE(rx.why().find("cannot connect to 127.0.0.1:3000: Connection refused"),
            std::string::npos)
      << rx.why();
  EXPECT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_ERR_REFUSED");
  EXPECT_EQ(result_name(mirvo_rx_exit(rx)), "MIRVO_RX_ERR_REFUSED");
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
}

TEST(Misuse, BadArgumentsAndCallsOutOfOrderAreRefused) {
  mirvo_rx *none = nullptr;
  EXPECT_EQ(result_name(mirvo_rx_open(&none, nullptr, 0)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(result_name(mirvo_rx_open(&none, "127.0.0.1", -1)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(result_name(mirvo_rx_open(&none, "no-such-host.invalid", 0)), "MIRVO_RX_ERR_RESOLVE");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(result_name(mirvo_rx_open(nullptr, "127.0.0.1", 0)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(result_name(mirvo_rx_connect(nullptr)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(result_name(mirvo_rx_set_option(nullptr, MIRVO_RX_OPT_TIMEOUT, 1)),
            "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(mirvo_rx_fd(nullptr), -1);
  mirvo_rx_close(nullptr);

  RxHandle rx(1000);
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_ERR_STATE");
  EXPECT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_ERR_STATE");
  EXPECT_EQ(result_name(mirvo_rx_noop(rx)), "MIRVO_RX_ERR_STATE");
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size() - 1, nullptr)),
            "MIRVO_RX_ERR_ARGS");
  char small[MIRVO_RX_ADDRESS_SIZE - 1];
  EXPECT_EQ(result_name(mirvo_rx_query_address(rx, small, sizeof small)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(result_name(mirvo_rx_set_timeout(rx, -5)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(result_name(mirvo_rx_set_receive_buffer(rx, -5)), "MIRVO_RX_ERR_ARGS");
  std::uint64_t discarded = 7;
  EXPECT_EQ(result_name(mirvo_rx_bye(rx, &discarded)), "MIRVO_RX_OK") << "no session to end";
  EXPECT_EQ(discarded, 0u);

  char text[8];
  EXPECT_EQ(result_name(mirvo_rx_last_error(rx, text, sizeof text)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(std::string(text).size(), sizeof text - 1) << "truncated, zero-terminated";
  EXPECT_STREQ(mirvo_rx_strerror(MIRVO_RX_ERR_TIMEOUT), "timed out");
  EXPECT_STREQ(mirvo_rx_strerror(12345), "unknown result");
}

}  // namespace
}  // namespace mirvo::test
