// mirvo-receive against producers that misbehave, and against none at all:
// every case must end with status 1 and a one-line reason, never a crash.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "fake_producer.h"
#include "receiver_run.h"

namespace mirvo::test {
namespace {

Bytes data_message(std::uint8_t fill) {
  Bytes message(16384, fill);
  for (int i = 0; i < 4; ++i) message[i] = 0;
  for (int i = 4; i < 12; ++i) message[i] = 0x5A;
  return message;
}

// Serves CMD_INIT, reads CMD_READ, then sends `stream` and closes.
FakeProducer::Script streams(Bytes stream) {
  return [stream](int fd) {
    if (answer_init(fd) && receive_bytes(fd, 12)) send_bytes(fd, stream);
  };
}

Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes prefix(const Bytes &bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

struct FaultCase {
  const char *name;
  int port;  // where the fake producer listens; 0: nobody
  FakeProducer::Script script;
  const char *expected_error;  // on the receiver's standard error
};

std::ostream &operator<<(std::ostream &out, const FaultCase &c) { return out << c.name; }

class ReceiverFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReceiverFaults, EndsWithStatusOneAndAReason) {
  const FaultCase &c = GetParam();
  std::unique_ptr<FakeProducer> producer;
  if (c.port != 0) producer = std::make_unique<FakeProducer>(c.port, c.script);
  std::vector<std::string> args{"--timeout", "1"};
  if (c.port != 3000) args.push_back("--no-address");
  const auto run = run_receiver(args);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(c.expected_error), std::string::npos) << "stderr:\n" << run.err;
}

const Bytes kBlock = data_message(0x33);

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverFaults,
    ::testing::Values(
        FaultCase{"NobodyListening", 0, nullptr,
                  "cannot connect to 127.0.0.1:3001: Connection refused"},
        FaultCase{"SilentPeerTimesOut", 3001,
                  [](int fd) {
                    receive_bytes(fd, 12, 5s);
                    receive_bytes(fd, 1, 5s);
                  },
                  "timed out after 1.0 s waiting for the reply to CMD_INIT from 127.0.0.1:3001"},
        FaultCase{"GarbageInitReply", 3001,
                  [](int fd) {
                    receive_bytes(fd, 12);
                    send_bytes(fd, Bytes(12, 'g'));
                  },
                  "CMD_INIT answered with 0x67676767"},
        FaultCase{"InitRefused", 3001,
                  [](int fd) {
                    receive_bytes(fd, 12);
                    send_bytes(fd, Bytes{1, 0, 0, 0, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r'});
                  },
                  "CMD_INIT answered with REPLY_FAIL (1)"},
        FaultCase{"InitTailNotEchoed", 3001,
                  [](int fd) {
                    receive_bytes(fd, 12);
                    send_bytes(fd, Bytes(12, 0));
                  },
                  "malformed reply to CMD_INIT (bytes 4-11 not echoed)"},
        FaultCase{"ClosesInsteadOfReplying", 3001, [](int fd) { receive_bytes(fd, 12); },
                  "closed the connection instead of answering CMD_INIT"},
        FaultCase{"ReadRefused", 3001,
                  streams({1, 0, 0, 0, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r'}),
                  "the producer refused CMD_READ (REPLY_FAIL)"},
        FaultCase{"GarbageDataHeader", 3001, streams(concat(kBlock, Bytes(16384, 0x41))),
                  "block 1: malformed data message header: 41 41 41 41"},
        FaultCase{"ClosesMidMessage", 3001, streams(prefix(kBlock, 5000)),
                  "closed the connection in the middle of a data message (5000 of 16384 bytes)"},
        FaultCase{"ClosesInsideHeader", 3001, streams(concat(kBlock, prefix(kBlock, 6))),
                  "closed the connection inside a message header (6 of 12 bytes)"},
        FaultCase{"ResetWhileStreaming", 3001,
                  [](int fd) {
                    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
                    linger option{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
                  },
                  "failed while waiting for the next data message: Connection reset by peer"},
        FaultCase{"BadAddressAcknowledgement", 3000,
                  [](int fd) {
                    receive_bytes(fd, 24);
                    send_bytes(fd, Bytes(24, 0));
                  },
                  "malformed first acknowledgement from the address service: 00 00 00 00"},
        FaultCase{"UnterminatedAddressRecord", 3000,
                  [](int fd) {
                    receive_bytes(fd, 24);
                    Bytes ack(24, 0);
                    ack[0] = 0x01, ack[1] = 0x9E, ack[2] = 0xC6, ack[3] = 0xE2;
                    send_bytes(fd, concat(ack, Bytes(80, 'A')));
                  },
                  "malformed address record: no terminating zero"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(ReceiverUsage, BadOptionsExitWithStatusTwoBeforeConnecting) {
  const std::vector<std::vector<std::string>> cases = {
      {"--blocks", "0"},
      {"--blocks", "12x"},
      {"--timeout", "-1"},
      {"--bogus"},
      {"stray"},
      {"--out"},
      {"--host", "a", "--host", "a"},
      {"--host", "a", "--host", "b", "--out", "x"},
      {"--host", "a", "--host", "b", "--out", "-"}};
  for (const auto &args : cases) {
    const auto run = run_receiver(args, 10s);
    EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("Try 'mirvo-receive --help'"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("cannot connect"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace mirvo::test
