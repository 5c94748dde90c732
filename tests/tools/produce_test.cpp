// mirvo-produce run as a user runs it: its exit status says whether the
// session it streamed ended cleanly, and a closed standard output does not
// end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "host_process.h"
#include "peer.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

// Starts mirvo-produce with `args`; with `closed_stdout` its standard output
// is a pipe whose reader has gone.
HostProcess start_producer(std::vector<std::string> args, bool closed_stdout = false) {
  return HostProcess([args, closed_stdout] {
    if (closed_stdout) {
      int ends[2];
      if (::pipe(ends) != 0) return 126;
      ::close(ends[0]);
      ::dup2(ends[1], 1);
      ::close(ends[1]);
    }
    std::vector<char *> argv{const_cast<char *>(MIRVO_PRODUCE_PROGRAM)};
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(MIRVO_PRODUCE_PROGRAM, argv.data());
    return 127;
  });
}

enum class ServerEnd { bye, reset, stops_and_closes };

struct EndCase {
  const char *name;
  ServerEnd end;
  int status;
  const char *line;  // the end of mirvo-produce's summary line
};

void PrintTo(const EndCase &each, std::ostream *out) { *out << each.name; }

class ProducerExit : public ::testing::TestWithParam<EndCase> {};

// A server that says bye has ended the run as planned; one that vanishes
// (reset, or gone with blocks unread) has not, and the status says so.
TEST_P(ProducerExit, TellsHowTheSessionEnded) {
  const EndCase &each = GetParam();
  HostProcess producer = start_producer({"--wait", "20"});
  auto data = start_streaming(20s);
  ASSERT_TRUE(data) << producer.err();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(data->read(wire::kMessageSize)) << "block " << i;
  switch (each.end) {
    case ServerEnd::bye:
      ASSERT_TRUE(say_bye(wire::kCmdNoop));
      EXPECT_TRUE(data->closed_by_library(20s));
      break;
    case ServerEnd::reset: data->reset(); break;
    case ServerEnd::stops_and_closes:
      // Closed with blocks unread: the kernel answers the next write with a reset.
      data->close();
      break;
  }
  const auto status = producer.wait_exit(40s);
  ASSERT_TRUE(status) << "still running: " << producer.err();
  EXPECT_EQ(*status, each.status) << producer.err();
  const std::string summary = "blocks accepted by the library in ";
  const std::string err = producer.err();
  const auto line = err.find(summary);
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find(std::string("; ") + each.line, line), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Produce, ProducerExit,
    ::testing::Values(EndCase{"Bye", ServerEnd::bye, 0, "the server ended the session\n"},
                      EndCase{"Reset", ServerEnd::reset, 1, "the session ended: "},
                      EndCase{"ClosedUnread", ServerEnd::stops_and_closes, 1,
                              "the session ended: "}),
    [](const auto &each) { return std::string(each.param.name); });

// The reference receiver killed mid-stream, as a server that crashes: the
// producer's run has not ended as planned, whichever way the library
// notices it.
TEST(Produce, KilledReceiverEndsTheRunWithStatusOne) {
  HostProcess producer = start_producer({"--wait", "20"});
  ASSERT_TRUE(producer.wait_for_err("waiting for a server session", 20s)) << producer.err();
  HostProcess receiver([] {
    const char *argv[] = {MIRVO_RECEIVE_PROGRAM, "--wait", "15", "--timeout", "30", nullptr};
    ::execv(MIRVO_RECEIVE_PROGRAM, const_cast<char **>(argv));
    return 127;
  });
  ASSERT_TRUE(producer.wait_for_err("session started", 20s)) << producer.err() << receiver.err();
  ASSERT_TRUE(eventually([&] {
    return count_of(producer.out(), "TcpWrite requests len=16384\n") > 100;
  })) << "no blocks went out";
  ::kill(receiver.pid(), SIGKILL);
  ASSERT_TRUE(receiver.wait_exit(10s));
  const auto status = producer.wait_exit(60s);
  ASSERT_TRUE(status) << "still running: " << producer.err();
  EXPECT_EQ(*status, 1) << producer.err();
  EXPECT_NE(producer.err().find("; the session ended: "), std::string::npos) << producer.err();
}

// With --verbose the library prints on the program's own thread for every
// block: a reader that went away must cost the lines, not the run.
TEST(Produce, VerboseWithAClosedStandardOutputFinishesWithStatusZero) {
  constexpr int blocks = 2000;
  HostProcess producer =
      start_producer({"--verbose", "--blocks", std::to_string(blocks), "--wait", "20"}, true);
  auto data = start_streaming(20s);
  ASSERT_TRUE(data) << producer.err();
  for (int i = 0; i < blocks; ++i)
    ASSERT_TRUE(data->read(wire::kMessageSize)) << "block " << i << ": " << producer.err();
  auto end = data->read(wire::kControlSize, 20s);
  ASSERT_TRUE(end) << "no end-of-data message";
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  const auto status = producer.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << (*status > 128 ? "ended by signal " + std::to_string(*status - 128) : "")
                        << producer.err();
  EXPECT_NE(producer.err().find("; all sent\n"), std::string::npos) << producer.err();
}

}  // namespace
}  // namespace mirvo::test
