// mirvo-receive against producers that trickle their bytes or stall: every
// run ends, within its time-out or promptly after a limit or a signal, and
// says what it got.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "fake_producer.h"
#include "receiver_run.h"
#include "stamped_stream.h"

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes echo(Bytes command) {
  command[0] = command[1] = command[2] = command[3] = 0;
  return command;
}

// The producer's side up to the stream: CMD_INIT answered, CMD_READ read.
bool streaming(int fd) { return answer_init(fd) && receive_bytes(fd, 12).has_value(); }

// Takes what comes and answers nothing, until the receiver goes.
void silent(int fd) { receive_bytes(fd, 1 << 20, 20s); }

// Streams `whole` stamped blocks, then trickles the next one.
FakeProducer::Script trickles_after(int whole, Millis pace) {
  return [whole, pace](int fd) {
    if (!streaming(fd)) return;
    for (int i = 0; i < whole; ++i)
      if (!send_bytes(fd, stamped_message(static_cast<std::uint64_t>(i)))) return;
    trickle(fd, stamped_message(static_cast<std::uint64_t>(whole)), 812, pace);
  };
}

constexpr Millis kFast{100};
constexpr Millis kSlow{1500};

struct TrickleCase {
  const char *name;
  int port;
  std::vector<FakeProducer::Script> scripts;
  std::vector<std::string> args;
  int status;
  const char *line;
};

std::ostream &operator<<(std::ostream &out, const TrickleCase &c) { return out << c.name; }

class ReceiverAgainstATrickler : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(ReceiverAgainstATrickler, EndsWithinItsTimeOut) {
  const TrickleCase &c = GetParam();
  FakeProducer producer(c.port, c.scripts);
  std::vector<std::string> args{"--timeout", "1"};
  if (c.port != 3000) args.push_back("--no-address");
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto began = Clock::now();
  const auto run = run_receiver(args, 20s);
  EXPECT_LT(seconds_since(began), 1.0 + 4.0) << run.err;
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverAgainstATrickler,
    ::testing::Values(
        TrickleCase{"InitReply",
                    3001,
                    {[](int fd) {
                      if (auto init = receive_bytes(fd, 12)) trickle(fd, echo(*init), 3, kSlow);
                    }},
                    {},
                    1,
                    "mirvo-receive: 127.0.0.1:3001 sent 3 of 12 bytes of the reply to CMD_INIT "
                    "in 1.0 s\n"},
        TrickleCase{"AddressRecord",
                    3000,
                    {[](int fd) {
                      if (!receive_bytes(fd, 24)) return;
                      Bytes ack(24 + 80, 'a');
                      ack[0] = 0x01, ack[1] = 0x9E, ack[2] = 0xC6, ack[3] = 0xE2;
                      trickle(fd, ack, 24, kFast);
                    }},
                    {},
                    1,
                    " bytes of the address record in 1.0 s\n"},
        TrickleCase{"DataMessageFast",
                    3001,
                    {trickles_after(0, kFast)},
                    {},
                    1,
                    " of 16384 bytes of a data message in 1.0 s\n"},
        TrickleCase{"DataMessageSlow",
                    3001,
                    {trickles_after(2, kSlow)},
                    {},
                    1,
                    "mirvo-receive: the producer sent 812 of 16384 bytes of a data message in "
                    "1.0 s\n"},
        // A bye too slow in coming ends the session all the same, and says so.
        TrickleCase{"ByeAnswer",
                    3001,
                    {trickles_after(3, kSlow),
                     [](int fd) {
                       if (auto bye = receive_bytes(fd, 12)) trickle(fd, echo(*bye), 0, kFast);
                     }},
                    {"--blocks", "2"},
                    0,
                    " bytes of the reply to the bye message in 1.0 s\n"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A trickler that takes the bye as a producer does: it stops sending and
// closes the data connection.
std::vector<FakeProducer::Script> trickler_taking_the_bye() {
  auto data_fd = std::make_shared<std::atomic<int>>(-1);
  return {[data_fd](int fd) {
            *data_fd = fd;
            trickles_after(3, kFast)(fd);
          },
          [data_fd](int fd) {
            auto bye = receive_bytes(fd, 12);
            if (!bye || !send_bytes(fd, echo(*bye))) return;
            ::shutdown(*data_fd, SHUT_RDWR);
          }};
}

struct StopCase {
  const char *name;
  std::vector<std::string> args;
  Millis interrupt_after;
  const char *ending;
  double ends_by;  // seconds after the start, margin included
  int signal = SIGINT;
};

std::ostream &operator<<(std::ostream &out, const StopCase &c) { return out << c.name; }

class ReceiverStoppedAmidATrickle : public ::testing::TestWithParam<StopCase> {};

TEST_P(ReceiverStoppedAmidATrickle, EndsTheSessionWithAByeAndPrintsTheSummary) {
  const StopCase &c = GetParam();
  FakeProducer producer(3001, trickler_taking_the_bye());
  std::vector<std::string> args{"--no-address", "--verify", "--timeout", "30"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto began = Clock::now();
  const auto run = run_receiver(args, 20s, c.interrupt_after, 0ms, c.signal);
  EXPECT_LT(seconds_since(began), c.ends_by) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: received 3 blocks, 49116 bytes in "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(c.ending), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt"),
            std::string::npos)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverStoppedAmidATrickle,
    ::testing::Values(
        StopCase{"Seconds", {"--seconds", "1"}, 0ms, "; ended by a bye after 1 s\n", 1.0 + 2.0},
        StopCase{"Interrupt", {}, 1500ms, "; ended by a bye after an interrupt\n", 1.5 + 2.0},
        StopCase{
            "Terminate", {}, 1500ms, "; ended by a bye after an interrupt\n", 1.5 + 2.0, SIGTERM}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// The producer never answers the bye: the first interrupt waits for it, the
// second ends the run at once with what it has.
TEST(ReceiverInterrupt, SecondInterruptEndsAtOnceAndPrintsWhatArrived) {
  FakeProducer producer(3001, std::vector<FakeProducer::Script>{trickles_after(3, kFast), silent});
  const auto began = Clock::now();
  const auto run = run_receiver({"--no-address", "--timeout", "30"}, 20s, 1500ms, 500ms);
  EXPECT_LT(seconds_since(began), 1.5 + 0.5 + 2.0) << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: received 3 blocks, 49116 bytes in "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: stopping: ending the session with a bye; press Ctrl-C "
                         "again to cut it short\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; cut short by a second interrupt with "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" bytes that had arrived not drained\n"), std::string::npos) << run.err;
}

// A trickler that trickles on as if it had not seen the bye, which it
// answers or not.
std::vector<FakeProducer::Script> trickler_ignoring_the_bye(bool answers) {
  if (!answers) return {trickles_after(3, kFast), silent};
  return {trickles_after(3, kFast), [](int fd) {
            if (auto bye = receive_bytes(fd, 12)) send_bytes(fd, echo(*bye));
          }};
}

struct IgnoredByeCase {
  const char *name;
  int signal;
  bool fan_in;  // beside a producer that ends its stream as it should
  bool answers = true;
};

std::ostream &operator<<(std::ostream &out, const IgnoredByeCase &c) { return out << c.name; }

class ReceiverStoppedAgainstAProducerIgnoringTheBye
    : public ::testing::TestWithParam<IgnoredByeCase> {};

// The stop says it is stopping, gives the producer the drain's short limit
// rather than the 30 s time-out, names it and fails: its last block was cut
// off.
TEST_P(ReceiverStoppedAgainstAProducerIgnoringTheBye, EndsPromptlyNamesItAndFails) {
  const IgnoredByeCase &c = GetParam();
  const std::string ignoring = c.fan_in ? "127.0.0.3" : "127.0.0.1";
  FakeProducer producer(3001, trickler_ignoring_the_bye(c.answers), ignoring.c_str());
  std::unique_ptr<FakeProducer> good;
  std::vector<std::string> args{"--no-address", "--verify", "--timeout", "30"};
  if (c.fan_in) {
    good = std::make_unique<FakeProducer>(3001, streams_stamped(40), "127.0.0.2");
    args.insert(args.end(), {"--host", "127.0.0.2", "--host", ignoring});
  }
  const auto began = Clock::now();
  const auto run = run_receiver(args, 20s, 1500ms, 0ms, c.signal);
  // A generous bound, far below the 30 s a receive may wait.
  EXPECT_LT(seconds_since(began), 1.5 + 8.0) << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string prefix = c.fan_in ? "mirvo-receive: " + ignoring + ": " : "mirvo-receive: ";
  EXPECT_NE(run.err.find(std::string("mirvo-receive: stopping: ending ") +
                         (c.fan_in ? "each session" : "the session") +
                         " with a bye; press Ctrl-C again to cut it short\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(prefix + (c.fan_in ? "" : ignoring + " ") + "ignored the bye: " +
                         (c.answers ? "the producer kept the session open for 1.0 s after the bye\n"
                                    : "timed out after 1.0 s waiting for the reply to the bye "
                                      "message from " +
                                          ignoring + ":3001\n")),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(prefix + "received 3 blocks, 49116 bytes in "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; ended by a bye after an interrupt (1 more after the bye, discarded)\n"),
            std::string::npos)
      << run.err;
  if (c.fan_in) {
    EXPECT_NE(run.err.find("; 1 passed, 1 failed: " + ignoring + "\n"), std::string::npos)
        << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Receive, ReceiverStoppedAgainstAProducerIgnoringTheBye,
                         ::testing::Values(IgnoredByeCase{"Interrupt", SIGINT, false},
                                           IgnoredByeCase{"Terminate", SIGTERM, false},
                                           IgnoredByeCase{"FanInTerminate", SIGTERM, true},
                                           IgnoredByeCase{"NeverAnswered", SIGINT, false, false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Eight good producers and one that trickles: the run ends at the
// trickler's time-out, and only the trickler fails.
TEST(ReceiverFanInWithATrickler, EndsNamesTheTricklerAndVerifiesTheOthers) {
  const std::string trickler = "127.0.0.10";
  std::vector<std::unique_ptr<FakeProducer>> producers;
  std::vector<std::string> args{"--no-address", "--verify", "--timeout", "2"};
  for (int i = 2; i <= 10; ++i) {
    const std::string host = "127.0.0." + std::to_string(i);
    producers.push_back(std::make_unique<FakeProducer>(
        3001, host == trickler ? trickles_after(5, kFast) : streams_stamped(40), host.c_str()));
    args.insert(args.end(), {"--host", host});
  }
  const auto began = Clock::now();
  const auto run = run_receiver(args, 30s);
  EXPECT_LT(seconds_since(began), 2.0 + 5.0) << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: " + trickler + ": the producer sent "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" of 16384 bytes of a data message in 2.0 s\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(count_of(run.err, ": verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt\n"), 8)
      << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: 325 blocks from 9 producers, "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; 8 passed, 1 failed: " + trickler + "\n"), std::string::npos) << run.err;
}

// An interrupt in a fan-in reaches the producer that is amid a trickled
// message as well: its session ends with a bye, and the total follows.
TEST(ReceiverFanInWithATrickler, InterruptEndsTheTricklersSessionWithAByeAndPrintsTheTotal) {
  FakeProducer good(3001, streams_stamped(40), "127.0.0.2");
  FakeProducer trickler(3001, trickler_taking_the_bye(), "127.0.0.3");
  const auto began = Clock::now();
  const auto run = run_receiver(
      {"--no-address", "--verify", "--timeout", "30", "--host", "127.0.0.2", "--host", "127.0.0.3"},
      20s, 1500ms);
  EXPECT_LT(seconds_since(began), 1.5 + 2.0) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: 127.0.0.3: received 3 blocks, 49116 bytes in "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; ended by a bye after an interrupt\n"), std::string::npos) << run.err;
  EXPECT_EQ(count_of(run.err, ": verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt\n"), 2)
      << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: 43 blocks from 2 producers, "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; all passed\n"), std::string::npos) << run.err;
}

// A producer that posts seldom: after the bye it sends its next block 1.5 s
// later, and then closes, as the library does.
std::vector<FakeProducer::Script> posts_seldom() {
  auto byed = std::make_shared<std::atomic<bool>>(false);
  return {[byed](int fd) {
            if (!streaming(fd)) return;
            for (std::uint64_t i = 0; i < 3; ++i)
              if (!send_bytes(fd, stamped_message(i))) return;
            for (int i = 0; i < 200 && !*byed; ++i) std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(1500ms);
            send_bytes(fd, stamped_message(3));
          },
          [byed](int fd) {
            if (auto bye = receive_bytes(fd, 12)) send_bytes(fd, echo(*bye));
            *byed = true;
          }};
}

struct SeldomCase {
  const char *name;
  std::vector<std::string> args;
  Millis interrupt_after;
  int status;
  const char *line;
};

std::ostream &operator<<(std::ostream &out, const SeldomCase &c) { return out << c.name; }

class ReceiverStoppingAProducerThatPostsSeldom : public ::testing::TestWithParam<SeldomCase> {};

// A --seconds limit is a schedule: its bye has the whole time-out and the
// last block arrives. An interrupt's bye has 1 s, so that block is lost and
// the run fails, saying so.
TEST_P(ReceiverStoppingAProducerThatPostsSeldom, KeepsTheLastBlockOnlyOnSchedule) {
  const SeldomCase &c = GetParam();
  FakeProducer producer(3001, posts_seldom());
  std::vector<std::string> args{"--no-address", "--verify", "--timeout", "30"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto run = run_receiver(args, 20s, c.interrupt_after);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverStoppingAProducerThatPostsSeldom,
    ::testing::Values(SeldomCase{"Seconds",
                                 {"--seconds", "1"},
                                 0ms,
                                 0,
                                 "mirvo-receive: received 4 blocks, 65488 bytes in "},
                      SeldomCase{"Interrupt",
                                 {},
                                 1000ms,
                                 1,
                                 "mirvo-receive: 127.0.0.1 ignored the bye: the producer kept the "
                                 "session open for 1.0 s after the bye\n"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct TimeoutCase {
  const char *name;
  const char *timeout;
  bool times_out;  // against a silent producer, before the interrupt
};

std::ostream &operator<<(std::ostream &out, const TimeoutCase &c) { return out << c.name; }

class ReceiverTimeoutSize : public ::testing::TestWithParam<TimeoutCase> {};

// Beyond the longest wait a time-out is no limit: it must not wrap into a
// short one.
TEST_P(ReceiverTimeoutSize, WaitsAsLongAsAsked) {
  const TimeoutCase &c = GetParam();
  FakeProducer producer(3001, silent);
  const auto run = run_receiver({"--no-address", "--timeout", c.timeout}, 20s, 1000ms);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.find("timed out after") != std::string::npos, c.times_out) << run.err;
  EXPECT_EQ(run.err.find("mirvo-receive: interrupted\n") != std::string::npos, !c.times_out)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(Receive, ReceiverTimeoutSize,
                         ::testing::Values(TimeoutCase{"OneMillisecond", "0.001", true},
                                           TimeoutCase{"FiftyDays", "4320000", false},
                                           TimeoutCase{"BillionSeconds", "1e9", false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A producer that crashes closes its connection like one that has finished:
// only the end-of-data message tells them apart.
FakeProducer::Script closes_without_end_of_data(std::uint64_t blocks) {
  return [blocks](int fd) {
    if (!streaming(fd)) return;
    for (std::uint64_t i = 0; i < blocks; ++i)
      if (!send_bytes(fd, stamped_message(i))) return;
  };
}

TEST(ReceiverExitStatus, StreamClosedWithoutEndOfDataFails) {
  FakeProducer producer(3001, closes_without_end_of_data(5));
  const auto run = run_receiver({"--no-address", "--verify", "--timeout", "5"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: received 5 blocks, 81860 bytes in "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: ended without an end-of-data message: the producer "
                         "closed the connection\n"),
            std::string::npos)
      << run.err;
}

TEST(ReceiverExitStatus, FanInNamesTheStreamClosedWithoutEndOfData) {
  FakeProducer good(3001, streams_stamped(5), "127.0.0.2");
  FakeProducer cut(3001, closes_without_end_of_data(5), "127.0.0.3");
  const auto run = run_receiver(
      {"--no-address", "--verify", "--timeout", "5", "--host", "127.0.0.2", "--host", "127.0.0.3"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: 127.0.0.3: ended without an end-of-data message"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; 1 passed, 1 failed: 127.0.0.3\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace mirvo::test
