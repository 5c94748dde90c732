// Faults of the server and the network: connections that end, stall or
// half-close under the library, bursts of connections, a silent client.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.h"
#include "wire_protocol.h"

namespace mirvo::test::faults {
namespace {

using Clock = std::chrono::steady_clock;
using Got = MessageReader::Got;

bool output_has(FaultHost &host, std::string_view line) {
  return host.process().wait_for_out(line);
}

// ---- The server leaves while blocks flow --------------------------------------

enum class Leaving { close_mid_message, reset_mid_stream, reset_while_stuck };

struct LeavingCase {
  const char *name;
  Leaving how;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of its raw bytes.
void PrintTo(const LeavingCase &c, std::ostream *out) { *out << c.name; }

class ServerLeaves : public ::testing::TestWithParam<LeavingCase> {};

// What was on its way is lost with the connection; what arrived is a gapless
// prefix of what the producer was told went out, and the producer is refused
// from the failed write on.
TEST_P(ServerLeaves, ProducerIsRefusedAndTheServiceServesOn) {
  FaultHost host;
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  if (GetParam().how == Leaving::reset_while_stuck) peer->hold_back();
  ASSERT_EQ(host.run(Step::wait_session), 1);
  host.go();
  MessageReader reader(*peer);
  switch (GetParam().how) {
    case Leaving::close_mid_message:
      for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
      ASSERT_TRUE(peer->read(wire::kMessageSize / 2)) << "no half message";
      peer->close();
      break;
    case Leaving::reset_mid_stream:
      for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
      peer->reset();
      break;
    case Leaving::reset_while_stuck:
      ASSERT_TRUE(host.wait_stalled()) << "the sender never got stuck";
      peer->reset();
      break;
  }
  Session session = reader.session();
  session.may_miss = Session::any_number;

  EXPECT_EQ(host.run(Step::wait_idle), 1) << "the session did not end";
  const auto view = host.halt();
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->results.empty());
  EXPECT_EQ(view->results.back(), -1) << "the producer was not refused after the failed write";
  EXPECT_TRUE(matches_producer(*view, {session}));
  // The write that meets the reset fails, unless the sender, waiting for the
  // next block just then, saw the reset first.
  EXPECT_TRUE(eventually([&] {
    const std::string out = host.process().out();
    return out.find("TcpWrite error at location 6: code 0x10009\n") != std::string::npos ||
           out.find("Data connection lost while waiting for a block: Connection reset by peer\n") !=
               std::string::npos;
  })) << host.process().out();
  expect_healthy(host, idle);
}

// The last argument names the tests after their cases. GoogleTest builds the test's name from it,
// so a case name must be unique and without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Faults, ServerLeaves,
    ::testing::Values(LeavingCase{"CloseMidMessage", Leaving::close_mid_message},
                      LeavingCase{"ResetMidStream", Leaving::reset_mid_stream},
                      LeavingCase{"ResetWhileAWriteIsStuck", Leaving::reset_while_stuck}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- The server stops reading -------------------------------------------------

class ServerStopsReading : public ::testing::TestWithParam<bool> {};

// The write hangs for its 25 seconds while the producer keeps calling and
// the queries still answer; then the session ends and, read at last, the
// server has every block the producer was told went out but the stuck one.
TEST_P(ServerStopsReading, WriteGivesUpAfter25SecondsLosingOnlyTheStuckBlock) {
  // The hang is tested with and without overlap, as the producer's call and the write are coupled
  // differently in the two modes.
  FaultHost host({.overlap = GetParam()});
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  peer->hold_back();
  ASSERT_EQ(host.run(Step::wait_session), 1);
  host.go();
  MessageReader reader(*peer);
  // Two blocks prove that the stream runs; then the reading stops and the sender backs up behind
  // the unread bytes.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
  ASSERT_TRUE(host.wait_stalled()) << "the sender never got stuck";
  const auto stalled = Clock::now();

  FaultHost::Progress now;
  ASSERT_TRUE(eventually(
      [&] {
        // A query that brings no answer keeps the previous values, so one failed query does not
        // end the wait. Status 0 is the sign that the session is over.
        now = host.progress().value_or(now);
        return now.status == 0;
      },
      60s))
      << "the stuck write never gave up";
  // The clock starts when wait_stalled returns, and the write has then been stuck for at least its
  // quiet time. The bound therefore lies well below the full 25 seconds.
  EXPECT_GE(Clock::now() - stalled, 15s) << "the write gave up early";
  EXPECT_TRUE(output_has(host, "TcpWrite error at location 6: code 0x1000a\n"))
      << host.process().out();

  // Reading resumes after the write has given up; any earlier it would make room and the stuck
  // write would go through. The drain then collects what was still queued in the sockets, up to
  // the end of the connection.
  peer->let_go();
  EXPECT_TRUE(reader.drain(30s)) << reader.problem();
  Session session = reader.session();
  // One block, the stuck one, may have returned 0 without arriving. A second missing block fails
  // the check.
  session.may_miss = 1;
  const auto view = host.halt();
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->results.empty());
  EXPECT_EQ(view->results.back(), -1) << "the producer was not refused after the failed write";
  EXPECT_TRUE(matches_producer(*view, {session}));
  expect_healthy(host, idle);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerStopsReading, ::testing::Bool(), [](const auto &param_info) {
  return std::string(param_info.param ? "Overlap" : "NoOverlap");
});

// ---- Half-closed connections --------------------------------------------------

enum class HalfClosed {
  data_before_read,
  data_while_streaming,
  bye_after_its_message,
  bye_without_message,
  address_after_first_message,
  address_without_message,
};

struct HalfClosedCase {
  const char *name;
  HalfClosed which;
};

void PrintTo(const HalfClosedCase &c, std::ostream *out) { *out << c.name; }

class HalfClosedConnection : public ::testing::TestWithParam<HalfClosedCase> {};

// The server shuts down its write side; what it still reads is whole.
TEST_P(HalfClosedConnection, IsServedToItsEnd) {
  const HalfClosed which = GetParam().which;
  FaultHost host;
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());

  if (which == HalfClosed::data_before_read) {
    auto peer = Peer::connect(wire::kDataPort);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(command(wire::kCmdInit)));
    ASSERT_TRUE(peer->read(wire::kControlSize));
    peer->shutdown_write();
    EXPECT_TRUE(peer->closed_by_library());
    EXPECT_TRUE(output_has(host, "TcpRead error at location 1: code 0x10008\n"))
        << host.process().out();
  } else if (which == HalfClosed::address_after_first_message ||
             which == HalfClosed::address_without_message) {
    const bool asks = which == HalfClosed::address_after_first_message;
    auto peer = Peer::connect(wire::kAddressPort);
    ASSERT_TRUE(peer);
    if (asks) {
      ASSERT_TRUE(peer->send(address_message(0x10)));
    }
    peer->shutdown_write();
    // Acknowledgement, record, acknowledgement: the exchange takes every step.
    const auto reply = peer->read(2 * wire::kAddressMessageSize + wire::kAddressSize);
    ASSERT_TRUE(reply) << "the exchange was not carried to its end";
    EXPECT_EQ(hex(Bytes(reply->begin(), reply->begin() + 4)), "01 9e c6 e2");
    EXPECT_TRUE(peer->closed_by_library());
    EXPECT_TRUE(
        output_has(host, asks ? "TcpRead error in AddrHandler at location 4: code 0x10008\n"
                              : "TcpRead error in AddrHandler at location 1: code 0x10008\n"))
        << host.process().out();
  } else {
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    ASSERT_EQ(host.run(Step::wait_session), 1);
    host.go();
    if (which == HalfClosed::data_while_streaming) peer->shutdown_write();
    MessageReader reader(*peer);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
    if (which == HalfClosed::data_while_streaming) {
      const auto reply = say_bye();
      ASSERT_TRUE(reply);
      EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
    } else {
      const bool says = which == HalfClosed::bye_after_its_message;
      auto bye = Peer::connect(wire::kDataPort);
      ASSERT_TRUE(bye);
      if (says) {
        ASSERT_TRUE(bye->send(command(wire::kCmdNoop, 0x77)));
      }
      bye->shutdown_write();
      const auto reply = bye->read(wire::kControlSize);
      ASSERT_TRUE(reply) << "no reply on the half-closed bye connection";
      EXPECT_EQ(hex(*reply), says ? "00 00 00 00 77 77 77 77 77 77 77 77"
                                  : "00 00 00 00 00 00 00 00 00 00 00 00");
      EXPECT_TRUE(bye->closed_by_library());
    }
    EXPECT_TRUE(reader.drain()) << reader.problem();
    const auto view = host.halt();
    ASSERT_TRUE(view);
    EXPECT_TRUE(matches_producer(*view, {reader.session()}));
  }
  expect_healthy(host, idle);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HalfClosedConnection,
    ::testing::Values(
        HalfClosedCase{"DataConnectionBeforeRead", HalfClosed::data_before_read},
        HalfClosedCase{"DataConnectionWhileStreaming", HalfClosed::data_while_streaming},
        HalfClosedCase{"ByeAfterItsMessage", HalfClosed::bye_after_its_message},
        HalfClosedCase{"ByeWithoutMessage", HalfClosed::bye_without_message},
        HalfClosedCase{"AddressAfterFirstMessage", HalfClosed::address_after_first_message},
        HalfClosedCase{"AddressWithoutMessage", HalfClosed::address_without_message}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- A burst of connection attempts -------------------------------------------

// 50 attempts on each port at once; after two seconds, queued or not, every
// other one is closed with a reset and the rest normally.
void burst_of_connections() {
  struct Attempt {
    int fd;
    bool done;
  };
  std::vector<Attempt> attempts;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port =
        htons(static_cast<std::uint16_t>(i % 2 ? wire::kAddressPort : wire::kDataPort));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote);
    attempts.push_back({fd, result == 0 || errno != EINPROGRESS});
  }
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline) {
    std::vector<pollfd> waiting;
    for (const auto &attempt : attempts)
      if (!attempt.done) waiting.push_back({attempt.fd, POLLOUT, 0});
    if (waiting.empty()) break;
    ::poll(waiting.data(), waiting.size(), 100);
    for (const auto &entry : waiting)
      if (entry.revents != 0)
        for (auto &attempt : attempts)
          if (attempt.fd == entry.fd) attempt.done = true;
  }
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (i % 4 < 2) {
      linger option{1, 0};
      ::setsockopt(attempts[i].fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    ::close(attempts[i].fd);
  }
}

class ConnectionBurst : public ::testing::TestWithParam<bool> {};

// While streaming, the first attempt on the data port is taken as the bye:
// the session ends whole and the rest wait in the backlog for the sender.
TEST_P(ConnectionBurst, OnBothPortsIsSurvived) {
  const bool streaming = GetParam();
  FaultHost host;
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  if (!streaming) {
    ASSERT_NO_FATAL_FAILURE(burst_of_connections());
  } else {
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    ASSERT_EQ(host.run(Step::wait_session), 1);
    host.go();
    MessageReader reader(*peer);
    // The session must be streaming before the burst, because it is the burst that ends it; the
    // test sends no bye of its own.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
    ASSERT_NO_FATAL_FAILURE(burst_of_connections());
    EXPECT_TRUE(reader.drain()) << reader.problem();
    const auto view = host.halt();
    ASSERT_TRUE(view);
    EXPECT_TRUE(matches_producer(*view, {reader.session()}));
  }
  expect_healthy(host, idle);
}

INSTANTIATE_TEST_SUITE_P(Faults, ConnectionBurst, ::testing::Bool(), [](const auto &param_info) {
  return std::string(param_info.param ? "WhileStreaming" : "Idle");
});

// ---- A client that holds the address port silent ------------------------------

// The address service is held for its two 5-second time-outs; the next
// client waits in the backlog, and the data port serves a session meanwhile.
TEST(Faults, SilentAddressClientDelaysOnlyTheNextAddressClient) {
  FaultHost host;
  const Counts idle = warm_up(host);
  ASSERT_FALSE(HasFatalFailure());
  auto silent = Peer::connect(wire::kAddressPort);
  ASSERT_TRUE(silent);

  const auto asked = Clock::now();
  std::atomic<bool> served{false};
  std::optional<Bytes> record;
  std::thread next([&] {
    record = address_exchange(40s);
    served = true;
  });
  ASSERT_NO_FATAL_FAILURE(serve_data_session(host));
  EXPECT_FALSE(served.load())
      << "the next address client was served before the silent one timed out";
  next.join();
  ASSERT_TRUE(record) << "the next address client was not served";
  EXPECT_GE(Clock::now() - asked, 9s);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record->data())), "faults-producer");

  const auto all = silent->read(2 * wire::kAddressMessageSize + wire::kAddressSize, 1s);
  EXPECT_TRUE(all) << "the silent client did not get the whole exchange";
  EXPECT_TRUE(silent->closed_by_library(1s));
  const std::string out = host.process().out();
  EXPECT_NE(out.find("TcpRead error in AddrHandler at location 1: code 0x1000a\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("TcpRead error in AddrHandler at location 4: code 0x1000a\n"),
            std::string::npos)
      << out;
  expect_healthy(host, idle);
}

}  // namespace
}  // namespace mirvo::test::faults
