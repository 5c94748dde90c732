// TcpOpen (connect, listen, accept), TcpClose, and the argument checks of
// the whole socket layer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "socket_fixture.h"

namespace mirvo::test {
namespace {

using std::chrono::steady_clock;

// ---- connect -------------------------------------------------------------

struct ConnectCase {
  const char *name;
  const char *host;
  int remote_port;
  int local_port;
};

class Connect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(Connect, ReachesLocalListener) {
  const ConnectCase &c = GetParam();
  Pair pair;
  ASSERT_EQ(status_name(pair.open(c.host, c.remote_port, c.local_port)), "OK");
  ASSERT_TRUE(send_raw(pair.client, {0x5a}));
  EXPECT_EQ(hex(recv_raw(pair.server, 1)), "5a");
  ASSERT_TRUE(send_raw(pair.server, {0xa5}));
  EXPECT_EQ(hex(recv_raw(pair.client, 1)), "a5");
}

INSTANTIATE_TEST_SUITE_P(
    HostTexts, Connect,
    ::testing::Values(ConnectCase{"Number", "127.0.0.1", kPort, kPort},
                      ConnectCase{"Name", "localhost", kPort, kPort},
                      // Leading number 0: looked up as a name, which finds 0.0.0.0 (this host).
                      ConnectCase{"ZeroAddressAsName", "0.0.0.0", kPort, kPort},
                      ConnectCase{"PortsUseLow16Bits", "127.0.0.1", kPort + 0x10000,
                                  kPort + 0x20000}));

struct ConnectFailure {
  const char *name;
  std::string host;
  const char *status;
  bool slot_untouched;  // else it holds the number of a descriptor already closed
};

class ConnectFails : public ::testing::TestWithParam<ConnectFailure> {};

TEST_P(ConnectFails, ReportsAndCleansUp) {
  const ConnectFailure &c = GetParam();
  constexpr int untouched = 4242;
  int slot = untouched;
  EXPECT_EQ(status_name(TcpOpen(&slot, c.host.c_str(), 0, kPort, 0)), c.status);
  if (c.slot_untouched) {
    EXPECT_EQ(slot, untouched);
  } else {
    EXPECT_NE(slot, untouched);
    EXPECT_GE(slot, 0);
    EXPECT_FALSE(is_open(slot)) << "descriptor " << slot << " left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ConnectFails,
    ::testing::Values(
        // A label over 63 bytes cannot go into a DNS query: the lookup fails
        // without sending anything off this machine.
        ConnectFailure{"UnresolvableName", std::string(70, 'x') + ".invalid", "TCP_ERR_RESOLVE",
                       true},
        // Leading number > 0: inet_addr, which gives all-ones for the junk.
        ConnectFailure{"NumberWithJunk", "127.0.0.1x", "TCP_ERR_CONNECT", false},
        ConnectFailure{"NobodyListens", "127.0.0.1", "TCP_ERR_CONNECT", false}));

// ---- listen and accept -----------------------------------------------------

TEST(Listen, PortAlreadyTakenFails) {
  int first = 0;
  ASSERT_EQ(status_name(TcpOpen(&first, nullptr, kPort, 0, 0)), "OK");
  int second = 0;
  EXPECT_EQ(status_name(TcpOpen(&second, nullptr, kPort, 0, 0)), "TCP_ERR_BIND");
  EXPECT_GT(second, 0);
  EXPECT_FALSE(is_open(second)) << "descriptor " << second << " left open";
  ::close(first);
}

TEST(Accept, SilentListenerTimesOut) {
  int listener = 0;
  ASSERT_EQ(status_name(TcpOpen(&listener, nullptr, kPort, 0, 0)), "OK");
  int slot = listener;
  const auto start = steady_clock::now();
  EXPECT_EQ(status_name(TcpOpen(&slot, nullptr, 0, 0, 3)), "TCP_ERR_TIMEOUT");
  const auto waited = steady_clock::now() - start;
  // 3 fifths of a second, not 3 seconds.
  EXPECT_GE(waited, 550ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(slot, listener);
  ::close(listener);
}

class AcceptLate : public ::testing::TestWithParam<long> {};

// 0 and negative time-outs wait without limit; a positive one long enough.
TEST_P(AcceptLate, TakesConnectionArrivingLater) {
  int listener = 0;
  ASSERT_EQ(status_name(TcpOpen(&listener, nullptr, kPort, 0, 0)), "OK");
  int client = -1, connected = -1;
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    connected = TcpOpen(&client, "127.0.0.1", 0, kPort, 0);
  });
  int slot = listener;
  const int status = TcpOpen(&slot, nullptr, 0, 0, GetParam());
  late.join();
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(status_name(connected), "OK");
  EXPECT_NE(slot, listener);
  if (status == 0) ::close(slot);
  if (connected == 0) ::close(client);
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, AcceptLate, ::testing::Values(0L, -3L, 25L));

TEST(TcpOpenOptions, SocketsAreCloseOnExecAndSizedByTcpWind) {
  TcpWind = 8192;
  Pair pair;
  const int status = pair.open();
  TcpWind = 16384;
  ASSERT_EQ(status_name(status), "OK");
  for (const int fd : {pair.listener, pair.client, pair.server})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " not close-on-exec";
  for (const int fd : {pair.listener, pair.client}) {
    for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
      int value = 0;
      socklen_t length = sizeof value;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &length), 0);
      EXPECT_EQ(value, 2 * 8192) << "option " << option << " (the kernel doubles what was set)";
    }
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_NE(reuse, 0);
  }
}

// ---- close -------------------------------------------------------------------

TEST(Close, EmptySlotFailsAndStaysEmpty) {
  int slot = -1;
  EXPECT_EQ(status_name(TcpClose(&slot)), "TCP_ERR_CLOSE");
  EXPECT_EQ(slot, -1);
}

TEST_F(Loopback, CloseEmptiesSlotAndEndsConnection) {
  const int fd = p.client;
  EXPECT_EQ(status_name(TcpClose(&p.client)), "OK");
  EXPECT_EQ(p.client, -1);
  EXPECT_FALSE(is_open(fd));
  char byte = 0;
  EXPECT_EQ(::recv(p.server, &byte, 1, 0), 0) << "peer did not see the end of the stream";
}

// ---- signals during blocking waits ---------------------------------------------

struct InterruptCase {
  const char *name;
  bool accept;  // else a read
  long timeout;
};

class SignalDuringWait : public Loopback, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(SignalDuringWait, IsRetried) {
  const InterruptCase &c = GetParam();
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t waiter = ::pthread_self();
  int late_client = -1;
  std::thread poker([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(60ms);
      ::pthread_kill(waiter, SIGUSR1);
    }
    if (c.accept)
      TcpOpen(&late_client, "127.0.0.1", 0, kPort, 0);
    else
      send_raw(p.client, counting(4));
  });
  int status = -1;
  if (c.accept) {
    int slot = p.listener;
    status = TcpOpen(&slot, nullptr, 0, 0, c.timeout);
    if (status == 0) ::close(slot);
  } else {
    char buffer[4];
    int count = 0;
    stdout_of([&] { status = TcpRead(&p.server, buffer, 4, &count, c.timeout); });
    EXPECT_EQ(count, 4);
  }
  poker.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  if (late_client >= 0) ::close(late_client);
  EXPECT_EQ(status_name(status), "OK");
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalDuringWait,
                         ::testing::Values(InterruptCase{"AcceptNoTimeOut", true, 0},
                                           InterruptCase{"AcceptWithTimeOut", true, 25},
                                           InterruptCase{"ReadNoTimeOut", false, 0},
                                           InterruptCase{"ReadWithTimeOut", false, 25}));

// ---- argument checks of the whole family ------------------------------------------

char scratch[8];

struct ArgsCase {
  const char *name;
  int (*call)(Pair &p, int *count);
  bool zeroes_count;
};

class BadArguments : public Loopback, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(BadArguments, AreRefusedSilently) {
  const ArgsCase &c = GetParam();
  int count = 77;
  int status = 0;
  const std::string out = stdout_of([&] { status = c.call(p, &count); });
  EXPECT_EQ(status_name(status), "TCP_ERR_ARGS");
  EXPECT_EQ(out, "");
  if (c.zeroes_count) {
    EXPECT_EQ(count, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BadArguments,
    ::testing::Values(
        ArgsCase{"OpenListenNullSlot",
                 [](Pair &, int *) { return TcpOpen(nullptr, nullptr, kPort + 1, 0, 0); }, false},
        ArgsCase{"OpenConnectNullSlot",
                 [](Pair &, int *) { return TcpOpen(nullptr, "127.0.0.1", 0, kPort, 0); }, false},
        ArgsCase{"CloseNullSlot", [](Pair &, int *) { return TcpClose(nullptr); }, false},
        ArgsCase{"ReadNullSlot", [](Pair &, int *n) { return TcpRead(nullptr, scratch, 4, n, 0); },
                 false},
        ArgsCase{"WriteNullSlot",
                 [](Pair &, int *n) { return TcpWrite(nullptr, scratch, 4, n, 0); }, false},
        ArgsCase{"ReadNullCount",
                 [](Pair &p, int *) { return TcpRead(&p.server, scratch, 4, nullptr, 0); }, false},
        ArgsCase{"WriteNullCount",
                 [](Pair &p, int *) { return TcpWrite(&p.client, scratch, 4, nullptr, 0); }, false},
        ArgsCase{"ReadNullBuffer",
                 [](Pair &p, int *n) { return TcpRead(&p.server, nullptr, 4, n, 0); }, true},
        ArgsCase{"WriteNullBuffer",
                 [](Pair &p, int *n) { return TcpWrite(&p.client, nullptr, 4, n, 0); }, true},
        ArgsCase{"ReadNegativeLength",
                 [](Pair &p, int *n) { return TcpRead(&p.server, scratch, -1, n, 0); }, true},
        ArgsCase{"WriteNegativeLength",
                 [](Pair &p, int *n) { return TcpWrite(&p.client, scratch, -1, n, 0); }, true}));

}  // namespace
}  // namespace mirvo::test
