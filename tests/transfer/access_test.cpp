// Who may connect: MIRVO_ALLOW turns strangers away on both ports before
// anything is read or written, and MIRVO_LISTEN picks the local address.
// The namespace's loopback holds all of 127.0.0.0/8, so a client bound to
// 127.0.0.2 is a peer on another address.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "mirvotransfer.h"
#include "peer.h"
#include "producer_host.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Step = ScriptedProducer;

constexpr const char *server = "127.0.0.1";
constexpr const char *stranger = "127.0.0.2";

// The forked host inherits the environment of this test's own process.
void set_env(const char *name, const char *value) {
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// A whole address exchange from `from` to `to`; the record's text, or
// nullopt when any step failed.
std::optional<std::string> address_text(const char *from, const char *to = server) {
  const auto record = fetch_address(library_limit, to, from);
  if (!record) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(record->data()));
}

// A connection from `from` that is closed at once, whatever it sends,
// without a byte coming back.
::testing::AssertionResult turned_away(int port, const char *from, const Bytes &message,
                                       const char *to = server) {
  auto peer = Peer::connect(port, library_limit, to, from);
  if (!peer) return ::testing::AssertionFailure() << "could not connect to port " << port;
  peer->send(message);  // may already meet the close
  Bytes extra;
  if (!peer->closed_by_library(library_limit, &extra))
    return ::testing::AssertionFailure() << "port " << port << " kept the connection open";
  if (!extra.empty())
    return ::testing::AssertionFailure() << "port " << port << " answered " << hex(extra);
  return ::testing::AssertionSuccess();
}

// A host that answers "ready" once its service runs, and keeps it up until
// the test lets it go.
ScriptedHost idle_host(const char *address) {
  return ScriptedHost([address] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit(address) != 0) return 10;
    return ScriptedHost::serve({{"ready", [] { return ScriptedHost::Values{0}; }}});
  });
}

std::string refused_line(const char *who, const char *from) {
  return std::string(who) + " refused connection from " + from + " (not in MIRVO_ALLOW)\n";
}

// The refusals of `who` counted in its summary lines ("<who> refused 2,143
// more connections from 3 addresses ..."); -1 when a line does not parse.
long long summarised(const std::string &out, const char *who) {
  const std::string start = std::string(who) + " refused ";
  long long total = 0;
  for (std::size_t at = out.find(start); at != std::string::npos;
       at = out.find(start, at + start.size())) {
    if (at > 0 && out[at - 1] != '\n') continue;
    std::size_t digit = at + start.size();
    if (out.compare(digit, 10, "connection") == 0) continue;  // a single refusal's line
    long long count = 0;
    for (; digit < out.size() && (std::isdigit(out[digit]) || out[digit] == ','); ++digit)
      if (out[digit] != ',') count = count * 10 + (out[digit] - '0');
    if (out.compare(digit, 16, " more connection") != 0 || count == 0) return -1;
    total += count;
  }
  return total;
}

// How many refusals of `who` the console told, one by one or counted.
long long refusals_told(const std::string &out, const char *who, const char *from) {
  const long long counted = summarised(out, who);
  if (counted < 0) return -1;
  return static_cast<long long>(count_of(out, refused_line(who, from))) + counted;
}

class Access : public ::testing::Test {
 protected:
  void TearDown() override {
    set_env("MIRVO_ALLOW", nullptr);
    set_env("MIRVO_LISTEN", nullptr);
  }
};

// Between sessions a stranger can neither open a session, nor end the data
// port with CMD_EXIT, nor read the address; during one it cannot say bye.
// The allowed server meanwhile is served as if nobody else were there.
TEST_F(Access, StrangerIsRefusedOnBothPortsWhileTheServerIsServed) {
  set_env("MIRVO_ALLOW", "127.0.0.1");
  ScriptedProducer producer{true};
  auto &host = producer.host();
  ASSERT_TRUE(host.wait_for_out("MIRVO_ALLOW: accepting connections only from 127.0.0.1\n"))
      << host.out();

  EXPECT_TRUE(turned_away(wire::kDataPort, stranger, command(wire::kCmdInit)));
  EXPECT_TRUE(turned_away(wire::kDataPort, stranger, command(0xff)));
  EXPECT_TRUE(turned_away(wire::kAddressPort, stranger, address_message(0x10)));
  EXPECT_EQ(address_text(server), "producer-1");

  auto data = start_streaming();
  ASSERT_TRUE(data) << "CMD_EXIT from a stranger reached the sender";
  ASSERT_EQ(producer.run(Step::wait_session), 1);
  EXPECT_TRUE(turned_away(wire::kDataPort, stranger, command(wire::kCmdNoop)));
  EXPECT_EQ(producer.run(Step::post_block), 0);
  EXPECT_TRUE(is_data_message(data->read(wire::kMessageSize), 0));
  EXPECT_TRUE(data->silent_for(300ms)) << "a stranger's bye ended the session";
  EXPECT_EQ(producer.run(Step::status), 1);

  auto reply = say_bye(wire::kCmdNoop);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(host.wait_for_out("ByeHandler ending\n"));
  EXPECT_EQ(producer.run(Step::post_block), 0);
  EXPECT_TRUE(is_data_message(data->read(wire::kMessageSize), 1));
  EXPECT_TRUE(data->closed_by_library());

  const std::string out = host.out();
  EXPECT_EQ(count_of(out, refused_line("Thread_Send", stranger)), 1) << out;
  EXPECT_EQ(refusals_told(out, "Thread_Send", stranger), 2) << out;
  EXPECT_EQ(count_of(out, refused_line("AddrHandler", stranger)), 1) << out;
  EXPECT_EQ(count_of(out, refused_line("ByeHandler", stranger)), 1) << out;
  EXPECT_EQ(count_of(out, "Network connection established\n"), 1) << out;
  EXPECT_EQ(count_of(out, "Supplied address producer-1 to MIRVO server\n"), 1) << out;
  EXPECT_EQ(out.find("ByeHandler refused connection from 127.0.0.2\n"), std::string::npos) << out;
  EXPECT_EQ(producer.quit(), 0) << out;
}

// A flood of strangers on the data port during streaming: every one is
// refused, and every block the producer was told went out arrives, in order.
TEST_F(Access, RefusedFloodWhileStreamingLosesNothing) {
  constexpr int strangers = 1000;
  set_env("MIRVO_ALLOW", "127.0.0.1/32");
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("flooded") != 0) return 10;
    return ScriptedHost::serve({{"stream", [] {
                                   if (!wait_for_session()) return ScriptedHost::Values{-1};
                                   Streamer streamer(1 << 30);
                                   streamer.join();
                                   return ScriptedHost::Values{streamer.returned()};
                                 }}});
  });
  host.send("stream");
  auto data = start_streaming();
  ASSERT_TRUE(data);

  std::atomic<int> flooded{0};
  std::atomic<bool> flood_failed{false};
  std::thread flood([&] {
    for (int i = 0; i < strangers && !flood_failed; ++i) {
      auto peer = Peer::connect(wire::kDataPort, library_limit, server, stranger);
      Bytes extra;
      if (!peer || !peer->closed_by_library(library_limit, &extra) || !extra.empty())
        flood_failed = true;
      ++flooded;
    }
  });
  int received = 0;
  while (flooded < strangers && !flood_failed) {
    ASSERT_TRUE(is_data_message(data->read(wire::kMessageSize), received)) << "block " << received;
    ++received;
  }
  flood.join();
  EXPECT_FALSE(flood_failed) << "a stranger was not turned away at once";

  ASSERT_TRUE(say_bye(wire::kCmdNoop));
  for (;;) {
    auto message = data->read(wire::kMessageSize);
    if (!message) break;
    ASSERT_TRUE(is_data_message(message, received)) << "block " << received;
    ++received;
  }
  EXPECT_EQ(host.answer(), received) << "blocks told sent and blocks received differ";
  EXPECT_EQ(count_of(host.out(), refused_line("ByeHandler", stranger)), 1) << host.out();
  EXPECT_EQ(refusals_told(host.out(), "ByeHandler", stranger), strangers) << host.out();
  EXPECT_EQ(host.quit(), 0) << host.err();
}

// Strangers from two addresses in a burst: the first is told at once, the
// rest are counted into one line per 10 s, with the addresses they came
// from, printed when the interval ends although nobody connects any more.
TEST_F(Access, RefusalsAreCountedNotPrintedOneByOne) {
  constexpr int strangers = 300;
  constexpr const char *other = "127.0.0.5";
  set_env("MIRVO_ALLOW", "127.0.0.1");
  ScriptedHost host = idle_host("counted");
  ASSERT_TRUE(host.run("ready", 15s));
  ASSERT_TRUE(turned_away(wire::kAddressPort, stranger, address_message(0x10)));
  ASSERT_TRUE(host.wait_for_out(refused_line("AddrHandler", stranger))) << "not told at once";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < strangers; ++i)
    ASSERT_TRUE(turned_away(wire::kAddressPort, i % 2 ? other : stranger, address_message(0x10)))
        << "stranger " << i;
  const auto flood = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(host.wait_for_out("(not in MIRVO_ALLOW) in the last ", 30s)) << host.out();
  // A flood that outlasted the 10 s interval is told in full at the next one's end.
  EXPECT_TRUE(
      eventually([&] { return refusals_told(host.out(), "AddrHandler", stranger) >= strangers; },
                 10s + library_limit, "every refusal told"));
  const std::string out = host.out();
  EXPECT_EQ(count_of(out, "refused connection from"), 1) << out;
  EXPECT_EQ(refusals_told(out, "AddrHandler", stranger), strangers) << out;
  if (flood < 9s) {
    EXPECT_NE(out.find("AddrHandler refused 299 more connections from 2 addresses (not in "
                       "MIRVO_ALLOW) in the last 10 s\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(address_text(server), "counted");
  EXPECT_EQ(host.quit(), 0) << host.out();
}

struct AllowCase {
  const char *name;
  const char *allow;
  const char *from;
  bool allowed;
};

void PrintTo(const AllowCase &each, std::ostream *out) {
  *out << each.from << " with MIRVO_ALLOW=" << each.allow;
}

class AllowedAddress : public Access, public ::testing::WithParamInterface<AllowCase> {};

TEST_P(AllowedAddress, IsServedAndOthersAreNot) {
  const AllowCase &each = GetParam();
  set_env("MIRVO_ALLOW", each.allow);
  ScriptedHost host = idle_host("cidr");
  ASSERT_TRUE(host.run("ready"));
  if (each.allowed) {
    EXPECT_EQ(address_text(each.from), "cidr") << host.out();
  } else {
    EXPECT_TRUE(turned_away(wire::kAddressPort, each.from, address_message(0x10)));
    EXPECT_TRUE(host.wait_for_out(refused_line("AddrHandler", each.from))) << host.out();
  }
  EXPECT_EQ(host.quit(), 0) << host.out();
}

INSTANTIATE_TEST_SUITE_P(
    Access, AllowedAddress,
    ::testing::Values(AllowCase{"Slash0", "0.0.0.0/0", "127.0.0.9", true},
                      AllowCase{"Slash32Itself", "127.0.0.2/32", "127.0.0.2", true},
                      AllowCase{"Slash32Neighbour", "127.0.0.2/32", "127.0.0.3", false},
                      AllowCase{"Slash24Last", "127.0.1.0/24", "127.0.1.255", true},
                      AllowCase{"Slash24Next", "127.0.1.0/24", "127.0.2.0", false},
                      AllowCase{"Slash24Previous", "127.0.1.0/24", "127.0.0.255", false},
                      AllowCase{"SecondEntry", "10.0.0.1, 127.0.0.4", "127.0.0.4", true}),
    [](const auto &each) { return std::string(each.param.name); });

// A typo must not open the ports: the service runs and says what it could
// not parse, and refuses everybody, the addresses the list names included.
TEST_F(Access, MalformedListFailsClosed) {
  set_env("MIRVO_ALLOW", "127.0.0.1,127.0.0.300");
  ScriptedProducer producer{false};
  auto &host = producer.host();
  ASSERT_TRUE(host.wait_for_out("MIRVO_ALLOW: cannot parse \"127.0.0.300\" (not an IPv4 address); "
                                "every connection is refused\n"))
      << host.out();
  EXPECT_NE(host.err().find("msgDefineMessage(0, 11, 5, 0, \"MIRVO_ALLOW: cannot parse "
                            "\"127.0.0.300\" (not an IPv4 address); every connection is "
                            "refused\")\n"),
            std::string::npos)
      << host.err();
  EXPECT_TRUE(turned_away(wire::kDataPort, server, command(wire::kCmdInit)));
  EXPECT_TRUE(turned_away(wire::kAddressPort, server, address_message(0x10)));
  EXPECT_TRUE(host.wait_for_out(refused_line("Thread_Send", server))) << host.out();
  EXPECT_TRUE(host.wait_for_out(refused_line("AddrHandler", server))) << host.out();
  EXPECT_EQ(producer.run(Step::status), 0);
  EXPECT_EQ(producer.quit(), 0) << host.out();
}

TEST_F(Access, ListenAddressIsTheOnlyOneServed) {
  set_env("MIRVO_LISTEN", "127.0.0.3");
  ScriptedHost host = idle_host("listener");
  ASSERT_TRUE(host.run("ready"));
  EXPECT_EQ(address_text(nullptr, "127.0.0.3"), "listener");
  auto data = Peer::connect(wire::kDataPort, library_limit, "127.0.0.3");
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->send(command(wire::kCmdInit, 0x31)));
  auto reply = data->read(wire::kControlSize);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 31 31 31 31 31 31 31 31");

  EXPECT_FALSE(Peer::connect(wire::kDataPort, 0ms, "127.0.0.1"));
  EXPECT_FALSE(Peer::connect(wire::kAddressPort, 0ms, "127.0.0.1"));
  EXPECT_EQ(host.quit(), 0) << host.out();
}

}  // namespace
}  // namespace mirvo::test
