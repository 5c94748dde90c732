// Every wait of the receiver library ends: at the call's deadline however a
// producer paces its bytes, and within moments of a stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fake_producer.h"
#include "rx_handle.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

Bytes data_message() {
  Bytes message(MIRVO_RX_MESSAGE_SIZE, 0x33);
  for (int i = 0; i < 4; ++i) message[i] = 0;
  for (int i = 4; i < 12; ++i) message[i] = 0x5A;
  return message;
}

Bytes echo(Bytes command) {
  command[0] = command[1] = command[2] = command[3] = 0;
  return command;
}

Bytes address_exchange() {
  Bytes bytes(24, 0);
  bytes[0] = 0x01, bytes[1] = 0x9E, bytes[2] = 0xC6, bytes[3] = 0xE2;
  Bytes record(80, 0);
  for (int i = 0; i < 10; ++i) record[i] = 'a';
  bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

enum class Stage { address, connect, receive, noop, exit, bye };

// Runs the calls of `stage` up to its last, which it returns.
int run_stage(mirvo_rx *rx, Stage stage) {
  char text[MIRVO_RX_ADDRESS_SIZE];
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  std::uint64_t discarded = 0;
  if (stage == Stage::address) return mirvo_rx_query_address(rx, text, sizeof text);
  const int connected = mirvo_rx_connect(rx);
  if (stage == Stage::connect || connected != MIRVO_RX_OK) return connected;
  if (stage == Stage::noop) return mirvo_rx_noop(rx);
  if (stage == Stage::exit) return mirvo_rx_exit(rx);
  const int started = mirvo_rx_start(rx);
  if (started != MIRVO_RX_OK) return started;
  if (stage == Stage::bye) return mirvo_rx_bye(rx, &discarded);
  return mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr);
}

int port_of(Stage stage) { return stage == Stage::address ? wire::kAddressPort : wire::kDataPort; }

// The producer's side up to the stream: CMD_INIT answered, CMD_READ read.
bool streaming(int fd) { return answer_init(fd) && receive_bytes(fd, 12).has_value(); }

// Takes what comes and answers nothing, until the library goes.
void silent(int fd) { receive_bytes(fd, 1 << 20, 10s); }

struct TrickleCase {
  const char *name;
  Stage stage;
  std::vector<FakeProducer::Script> scripts;
  const char *cause;
};

std::ostream &operator<<(std::ostream &out, const TrickleCase &c) { return out << c.name; }

class TricklingProducer : public ::testing::TestWithParam<TrickleCase> {};

constexpr int kTimeoutMs = 1000;

TEST_P(TricklingProducer, FailsAtTheCallsDeadline) {
  const TrickleCase &c = GetParam();
  FakeProducer producer(port_of(c.stage), c.scripts);
  RxHandle rx(kTimeoutMs);
  // A call before the last one must not eat its deadline.
  if (c.stage == Stage::receive || c.stage == Stage::bye) {
    ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
    ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  }
  const auto began = Clock::now();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  std::uint64_t discarded = 0;
  const int result = c.stage == Stage::receive
                         ? mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)
                     : c.stage == Stage::bye ? mirvo_rx_bye(rx, &discarded)
                                             : run_stage(rx, c.stage);
  const Seconds took = Clock::now() - began;
  EXPECT_EQ(result_name(result), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
  EXPECT_NE(rx.why().find(c.cause), std::string::npos) << rx.why();
  EXPECT_GE(took.count(), 0.9) << "not before the deadline";
  EXPECT_LT(took.count(), kTimeoutMs / 1000.0 + 2.0) << rx.why();
}

const Bytes kBlock = data_message();
constexpr Millis kFast{100};
constexpr Millis kSlow{1500};

INSTANTIATE_TEST_SUITE_P(
    RxLibrary, TricklingProducer,
    ::testing::Values(
        TrickleCase{"InitReply",
                    Stage::connect,
                    {[](int fd) {
                      if (auto init = receive_bytes(fd, 12)) trickle(fd, echo(*init), 0, 2 * kFast);
                    }},
                    "127.0.0.1:3001 sent "},
        TrickleCase{"InitReplyTail",
                    Stage::connect,
                    {[](int fd) {
                      if (auto init = receive_bytes(fd, 12)) trickle(fd, echo(*init), 5, kSlow);
                    }},
                    "127.0.0.1:3001 sent 5 of 12 bytes of the reply to CMD_INIT in 1.0 s"},
        TrickleCase{"AddressRecord",
                    Stage::address,
                    {[](int fd) {
                      if (receive_bytes(fd, 24)) trickle(fd, address_exchange(), 24, kFast);
                    }},
                    "bytes of the address record in 1.0 s"},
        TrickleCase{"DataMessageFast",
                    Stage::receive,
                    {[](int fd) {
                      if (streaming(fd)) trickle(fd, kBlock, 812, kFast);
                    }},
                    " of 16384 bytes of a data message in 1.0 s"},
        TrickleCase{"DataMessageSlow",
                    Stage::receive,
                    {[](int fd) {
                      if (streaming(fd)) trickle(fd, kBlock, 812, kSlow);
                    }},
                    "the producer sent 812 of 16384 bytes of a data message in 1.0 s"},
        TrickleCase{"MessageHeader",
                    Stage::receive,
                    {[](int fd) {
                      if (streaming(fd)) trickle(fd, kBlock, 5, kSlow);
                    }},
                    "the producer sent 5 of 12 bytes of a message header in 1.0 s"},
        TrickleCase{"ByeAnswer",
                    Stage::bye,
                    {[](int fd) {
                       if (streaming(fd)) receive_bytes(fd, 1, 10s);
                     },
                     [](int fd) {
                       if (auto bye = receive_bytes(fd, 12)) trickle(fd, echo(*bye), 0, 2 * kFast);
                     }},
                    "bytes of the reply to the bye message in 1.0 s"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct BlackholeCase {
  const char *name;
  Stage stage;
  const char *cause;
};

std::ostream &operator<<(std::ostream &out, const BlackholeCase &c) { return out << c.name; }

class BlackholedProducer : public ::testing::TestWithParam<BlackholeCase> {};

// The connect never completes: only the call's deadline ends it, long
// before the kernel gives up its SYN retries.
TEST_P(BlackholedProducer, ConnectFailsAtTheCallsDeadline) {
  const BlackholeCase &c = GetParam();
  // Accepts the data connection of a bye case, then nothing more.
  FakeProducer producer(port_of(c.stage), c.stage == Stage::bye
                                              ? std::vector<FakeProducer::Script>{[](int fd) {
                                                  if (streaming(fd)) silent(fd);
                                                }}
                                              : std::vector<FakeProducer::Script>{});
  RxHandle rx(kTimeoutMs);
  if (c.stage == Stage::bye) {
    ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
    ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  }
  const FullBacklog backlog(port_of(c.stage));
  ASSERT_TRUE(backlog.full()) << "every connect to port " << port_of(c.stage) << " was taken";

  const auto began = Clock::now();
  std::uint64_t discarded = 0;
  auto call = std::async(std::launch::async, [&] {
    return c.stage == Stage::bye ? mirvo_rx_bye(rx, &discarded) : run_stage(rx, c.stage);
  });
  if (call.wait_for(Millis(kTimeoutMs) + 3s) != std::future_status::ready) {
    mirvo_rx_stop(rx);
    ADD_FAILURE() << "still connecting " << kTimeoutMs + 3000 << " ms into a " << kTimeoutMs
                  << " ms time-out";
  }
  const int result = call.get();
  const Seconds took = Clock::now() - began;
  EXPECT_EQ(result_name(result), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
  EXPECT_NE(rx.why().find(c.cause), std::string::npos) << rx.why();
  EXPECT_GE(took.count(), 0.9) << "not before the deadline";
  if (c.stage == Stage::bye) {
    EXPECT_EQ(mirvo_rx_fd(rx), -1) << "the data connection was left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    RxLibrary, BlackholedProducer,
    ::testing::Values(BlackholeCase{"DataPort", Stage::connect,
                                    "cannot connect to 127.0.0.1:3001: no answer within 1.0 s"},
                      BlackholeCase{"AddressService", Stage::address,
                                    "cannot connect to 127.0.0.1:3000: no answer within 1.0 s"},
                      BlackholeCase{"ByeConnection", Stage::bye,
                                    "cannot connect to 127.0.0.1:3001: no answer within 1.0 s"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct StopCase {
  const char *name;
  Stage stage;
  FakeProducer::Script script;
  int expected;
};

std::ostream &operator<<(std::ostream &out, const StopCase &c) { return out << c.name; }

class StopRequest : public ::testing::TestWithParam<StopCase> {};

// No time-out: only the stop can end these waits.
TEST_P(StopRequest, EndsTheWaitAndEveryLaterOne) {
  const StopCase &c = GetParam();
  FakeProducer producer(port_of(c.stage), c.script);
  RxHandle rx(0);
  // The calls before the stage's last one are made here: a stop that came
  // while they still ran on a loaded machine would test another wait.
  std::vector<unsigned char> message(MIRVO_RX_MESSAGE_SIZE);
  if (c.stage == Stage::receive) {
    ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
    ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  }
  auto waiting = std::async(std::launch::async, [&] {
    return c.stage == Stage::receive ? mirvo_rx_receive(rx, message.data(), message.size(), nullptr)
                                     : run_stage(rx, c.stage);
  });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout)
      << "returned " << result_name(waiting.get()) << ": " << rx.why();
  const auto asked = Clock::now();
  EXPECT_EQ(result_name(mirvo_rx_stop(rx)), "MIRVO_RX_OK");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "the stop was not seen";
  EXPECT_LT(Seconds(Clock::now() - asked).count(), 1.0);
  EXPECT_EQ(result_name(waiting.get()), result_name(c.expected)) << rx.why();
  if (c.expected == MIRVO_RX_ERR_STOPPED) {
    EXPECT_NE(rx.why().find("stopped"), std::string::npos) << rx.why();
  }

  const auto again = Clock::now();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  const int later = c.stage == Stage::receive
                        ? mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)
                        : run_stage(rx, c.stage);
  EXPECT_EQ(result_name(later), "MIRVO_RX_ERR_STOPPED") << rx.why();
  EXPECT_LT(Seconds(Clock::now() - again).count(), 0.5) << "at once";
}

INSTANTIATE_TEST_SUITE_P(
    RxLibrary, StopRequest,
    ::testing::Values(StopCase{"Connect", Stage::connect, silent, MIRVO_RX_ERR_STOPPED},
                      StopCase{"AddressQuery", Stage::address, silent, MIRVO_RX_ERR_STOPPED},
                      StopCase{"ReceiveAtABoundary", Stage::receive,
                               [](int fd) {
                                 if (streaming(fd)) silent(fd);
                               },
                               MIRVO_RX_CLOSED},
                      StopCase{"ReceiveInsideAMessage", Stage::receive,
                               [](int fd) {
                                 if (streaming(fd) &&
                                     send_bytes(fd, Bytes(kBlock.begin(), kBlock.begin() + 5000))) {
                                   silent(fd);
                                 }
                               },
                               MIRVO_RX_ERR_STOPPED},
                      StopCase{"Noop", Stage::noop,
                               [](int fd) {
                                 if (answer_init(fd)) silent(fd);
                               },
                               MIRVO_RX_ERR_STOPPED},
                      StopCase{"Exit", Stage::exit,
                               [](int fd) {
                                 if (answer_init(fd)) silent(fd);
                               },
                               MIRVO_RX_ERR_STOPPED}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A bye goes on after a stop, since it ends the session cleanly; but one
// that had no time-out is bounded from the stop on.
TEST(StopRequest, BoundsAByeThatHadNoTimeOut) {
  FakeProducer producer(wire::kDataPort, std::vector<FakeProducer::Script>{[](int fd) {
                                                                             if (streaming(fd))
                                                                               silent(fd);
                                                                           },
                                                                           silent});
  RxHandle rx(0);
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  std::uint64_t discarded = 0;
  auto bye = std::async(std::launch::async, [&] { return mirvo_rx_bye(rx, &discarded); });
  ASSERT_EQ(bye.wait_for(500ms), std::future_status::timeout) << rx.why();
  const auto asked = Clock::now();
  mirvo_rx_stop(rx);
  ASSERT_EQ(bye.wait_for(10s), std::future_status::ready) << "the stop did not bound the bye";
  EXPECT_LT(Seconds(Clock::now() - asked).count(), 5.0 + 2.0);
  EXPECT_EQ(result_name(bye.get()), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
  EXPECT_NE(rx.why().find("the bye message"), std::string::npos) << rx.why();
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
}

// A producer that answers the bye and goes on all the same: `whole` data
// messages, then one trickled for as long as the connection lasts.
std::vector<FakeProducer::Script> ignores_the_bye(int whole) {
  return {[whole](int fd) {
            if (!streaming(fd)) return;
            for (int i = 0; i < whole; ++i)
              if (!send_bytes(fd, kBlock)) return;
            trickle(fd, kBlock, 812, kFast);
          },
          [](int fd) {
            if (auto bye = receive_bytes(fd, 12)) send_bytes(fd, echo(*bye));
          }};
}

enum class Ending {
  stop_then_request_bye,  // a receive amid the trickle is stopped, then the bye goes out
  request_bye_then_stop,  // the stop comes while a receive drains after the bye
  stop_then_bye,          // mirvo_rx_bye discards what the producer still sends
  bye_then_stop,          // the stop comes while mirvo_rx_bye drains
};

struct StopDrainCase {
  const char *name;
  Ending ending;
  int whole;
  std::uint64_t discarded;  // by the mirvo_rx_bye that ends the session
};

std::ostream &operator<<(std::ostream &out, const StopDrainCase &c) { return out << c.name; }

class StopAgainstAProducerIgnoringTheBye : public ::testing::TestWithParam<StopDrainCase> {};

// With a 30 s time-out, a stop still ends the session within about a second
// whatever the producer does, and the bye counts what it cut off.
TEST_P(StopAgainstAProducerIgnoringTheBye, EndsWithinTheStopsDrainLimit) {
  const StopDrainCase &c = GetParam();
  FakeProducer producer(wire::kDataPort, ignores_the_bye(c.whole));
  RxHandle rx(30000);
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  const auto receive = [&] {
    return std::async(std::launch::async,
                      [&] { return mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr); });
  };
  // Well under the 30 s time-out, and far above the limit.
  constexpr auto kDeadline = 10s;
  if (c.ending == Ending::request_bye_then_stop) {
    ASSERT_EQ(result_name(mirvo_rx_request_bye(rx)), "MIRVO_RX_OK") << rx.why();
  }
  std::uint64_t discarded = 0;
  if (c.ending == Ending::bye_then_stop) {
    auto bye = std::async(std::launch::async, [&] { return mirvo_rx_bye(rx, &discarded); });
    ASSERT_EQ(bye.wait_for(300ms), std::future_status::timeout)
        << "returned " << result_name(bye.get()) << ": " << rx.why();
    mirvo_rx_stop(rx);
    ASSERT_EQ(bye.wait_for(kDeadline), std::future_status::ready)
        << "the stop did not bound the bye";
    EXPECT_EQ(result_name(bye.get()), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
    EXPECT_EQ(discarded, c.discarded)
        << "data messages that came after the bye, the cut one included";
    EXPECT_EQ(mirvo_rx_fd(rx), -1);
    return;
  }
  if (c.ending != Ending::stop_then_bye) {
    auto waiting = receive();
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout)
        << "returned " << result_name(waiting.get()) << ": " << rx.why();
    mirvo_rx_stop(rx);
    ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready) << "the stop was not seen";
    const int first = waiting.get();
    if (c.ending == Ending::stop_then_request_bye) {
      EXPECT_EQ(result_name(first), "MIRVO_RX_ERR_STOPPED") << rx.why();
      ASSERT_EQ(result_name(mirvo_rx_request_bye(rx)), "MIRVO_RX_OK") << rx.why();
      auto draining = receive();
      ASSERT_EQ(draining.wait_for(kDeadline), std::future_status::ready)
          << "the drain after the stop's bye was not bounded";
      EXPECT_EQ(result_name(draining.get()), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
      EXPECT_NE(rx.why().find("the producer kept the session open for 1.0 s after the bye"),
                std::string::npos)
          << rx.why();
    } else {
      EXPECT_EQ(result_name(first), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
      EXPECT_NE(rx.why().find("the producer kept the session open for "), std::string::npos)
          << rx.why();
    }
  } else {
    mirvo_rx_stop(rx);
  }
  auto bye = std::async(std::launch::async, [&] { return mirvo_rx_bye(rx, &discarded); });
  ASSERT_EQ(bye.wait_for(kDeadline), std::future_status::ready) << "the bye was not bounded";
  EXPECT_EQ(result_name(bye.get()), "MIRVO_RX_ERR_TIMEOUT") << rx.why();
  EXPECT_EQ(discarded, c.discarded)
      << "data messages that came after the bye, the cut one included";
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
}

INSTANTIATE_TEST_SUITE_P(
    RxLibrary, StopAgainstAProducerIgnoringTheBye,
    ::testing::Values(
        StopDrainCase{"StopAmidATrickleThenRequestedBye", Ending::stop_then_request_bye, 0, 1},
        StopDrainCase{"StopWhileDrainingAfterTheBye", Ending::request_bye_then_stop, 0, 1},
        StopDrainCase{"ByeAfterAStop", Ending::stop_then_bye, 3, 4},
        StopDrainCase{"StopWhileTheByeDrains", Ending::bye_then_stop, 3, 4}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A caller that stopped the handle to end the session on schedule sets a
// time-out again: the bye then waits for a producer that posts its next
// block late, as the stop's 1 s would not.
TEST(StopRequest, TimeOutSetAfterTheStopBoundsTheByeInstead) {
  auto byed = std::make_shared<std::atomic<bool>>(false);
  FakeProducer producer(wire::kDataPort,
                        std::vector<FakeProducer::Script>{[byed](int fd) {
                                                            if (!streaming(fd)) return;
                                                            for (int i = 0; i < 200 && !*byed; ++i)
                                                              std::this_thread::sleep_for(50ms);
                                                            std::this_thread::sleep_for(1500ms);
                                                            send_bytes(fd, kBlock);
                                                          },
                                                          [byed](int fd) {
                                                            if (auto bye = receive_bytes(fd, 12))
                                                              send_bytes(fd, echo(*bye));
                                                            *byed = true;
                                                          }});
  RxHandle rx(30000);
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  mirvo_rx_stop(rx);
  mirvo_rx_set_timeout(rx, 10000);
  ASSERT_EQ(result_name(mirvo_rx_request_bye(rx)), "MIRVO_RX_OK") << rx.why();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_BLOCK")
      << rx.why();
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_CLOSED")
      << rx.why();
  EXPECT_EQ(mirvo_rx_fd(rx), -1);
}

struct TimeoutCase {
  const char *name;
  int timeout_ms;
  bool times_out;  // within the first 300 ms
};

std::ostream &operator<<(std::ostream &out, const TimeoutCase &c) { return out << c.name; }

class TimeoutSize : public ::testing::TestWithParam<TimeoutCase> {};

// The longest time-out must not wrap into a short one.
TEST_P(TimeoutSize, WaitsAsLongAsAsked) {
  const TimeoutCase &c = GetParam();
  FakeProducer producer(wire::kDataPort, silent);
  RxHandle rx(c.timeout_ms);
  auto waiting = std::async(std::launch::async, [&] { return mirvo_rx_connect(rx); });
  const bool ended = waiting.wait_for(300ms) == std::future_status::ready;
  EXPECT_EQ(ended, c.times_out);
  if (!ended) mirvo_rx_stop(rx);
  EXPECT_EQ(result_name(waiting.get()),
            c.times_out ? "MIRVO_RX_ERR_TIMEOUT" : "MIRVO_RX_ERR_STOPPED")
      << rx.why();
}

INSTANTIATE_TEST_SUITE_P(RxLibrary, TimeoutSize,
                         ::testing::Values(TimeoutCase{"OneMillisecond", 1, true},
                                           TimeoutCase{"IntMaxMilliseconds", INT_MAX, false},
                                           TimeoutCase{"NoLimit", 0, false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(StopRequest, NullHandleIsAnArgumentError) {
  EXPECT_EQ(result_name(mirvo_rx_stop(nullptr)), "MIRVO_RX_ERR_ARGS");
  EXPECT_STREQ(mirvo_rx_strerror(MIRVO_RX_ERR_STOPPED), "stopped");
}

}  // namespace
}  // namespace mirvo::test
