// The address exchange on port 3000, seen from the server's side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

constexpr int address_port = 3000;
constexpr std::size_t message_size = wire::kAddressMessageSize;
constexpr std::size_t record_size = wire::kAddressSize;
const char *const acknowledgement_hex =
    "01 9e c6 e2 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

Bytes record_of(const std::string &text) {
  Bytes bytes(record_size, 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

std::string supplied_line(const std::string &text) {
  return "Supplied address " + text + " to MIRVO server\n";
}

// Answers "ready" once the service runs.
const ScriptedHost::Commands ready{{"ready", [] { return ScriptedHost::Values{0}; }}};

// A host that stores `text` (when given) and keeps the service up until the
// test lets it go.
ScriptedHost address_host(const char *text, bool verbose = false) {
  return ScriptedHost([text, verbose] {
    if (!verbose) MIRVOtransferSetVerbose(0);
    if (text != nullptr && MIRVOtransferInit(text) != 0) return 10;
    return ScriptedHost::serve(ready);
  });
}

// Answers "ready", and "init" with the result of a second MIRVOtransferInit.
ScriptedHost reinit_host(const char *first, const char *second) {
  return ScriptedHost([first, second] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit(first) != 0) return 10;
    ScriptedHost::Commands commands = ready;
    commands["init"] = [second] { return ScriptedHost::Values{MIRVOtransferInit(second)}; };
    return ScriptedHost::serve(commands);
  });
}

std::optional<Peer> connect_when_ready(ScriptedHost &host) {
  if (!host.run("ready")) return std::nullopt;
  return Peer::connect(address_port);
}

// The server's first half: its first message, then the acknowledgement and the record.
void ask(Peer &peer, const Bytes &first, const std::string &expected_text) {
  ASSERT_TRUE(peer.send(first));
  auto ack = peer.read(message_size, library_limit);
  ASSERT_TRUE(ack) << "no acknowledgement of the first message";
  EXPECT_EQ(hex(*ack), acknowledgement_hex);
  auto record = peer.read(record_size, library_limit);
  ASSERT_TRUE(record) << "no address record";
  EXPECT_EQ(hex(*record), hex(record_of(expected_text)));
}

// The second half: the confirmation, the acknowledgement, the close.
void confirm(Peer &peer, const Bytes &second) {
  ASSERT_TRUE(peer.send(second));
  auto ack = peer.read(message_size, library_limit);
  ASSERT_TRUE(ack) << "no acknowledgement of the second message";
  EXPECT_EQ(hex(*ack), acknowledgement_hex);
  EXPECT_TRUE(peer.closed_by_library(library_limit));
}

void full_exchange(const std::string &expected_text, std::uint8_t fill = 0) {
  auto peer = Peer::connect(address_port);
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ask(*peer, address_message(0x10, fill), expected_text));
  ASSERT_NO_FATAL_FAILURE(confirm(*peer, address_message(0x02, fill)));
}

void expect_in_order(const std::string &text, const std::vector<std::string> &lines) {
  std::size_t at = 0;
  for (const auto &line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n"
                                        << text;
    at = found + line.size();
  }
}

TEST(AddressService, ExchangeByteForByteWithVerboseSteps) {
  auto host = address_host("192.168.7.21:producer", true);
  ASSERT_TRUE(host.run("ready"));
  ASSERT_NO_FATAL_FAILURE(full_exchange("192.168.7.21:producer"));
  ASSERT_TRUE(host.wait_for_out(supplied_line("192.168.7.21:producer"))) << host.out();
  const std::string out = host.out();
  expect_in_order(out, {"AddrHandler starting\n", "TCP/IP server socket created for AddrHandler\n",
                        "at AddrHandler location 1\n", "at AddrHandler location 2\n",
                        "at AddrHandler location 3\n", "at AddrHandler location 4\n",
                        "at AddrHandler location 5\n", "at AddrHandler location 6\n",
                        supplied_line("192.168.7.21:producer")});
  EXPECT_EQ(out.find("AddrHandler received cmd"), std::string::npos) << out;
  EXPECT_EQ(out.find("error in AddrHandler"), std::string::npos) << out;
  EXPECT_EQ(host.quit(), 0);
}

TEST(AddressService, VerboseOffHidesTheStepLines) {
  auto host = address_host("quiet");
  ASSERT_TRUE(host.run("ready"));
  ASSERT_NO_FATAL_FAILURE(full_exchange("quiet"));
  ASSERT_TRUE(host.wait_for_out(supplied_line("quiet"))) << host.out();
  EXPECT_EQ(host.out().find("at AddrHandler location"), std::string::npos) << host.out();
  EXPECT_NE(host.out().find("TCP/IP server socket created for AddrHandler\n"), std::string::npos)
      << host.out();
}

TEST(AddressService, SilentClientOnFirstConnectionStillGetsEverything) {
  auto host = address_host("silent-first");
  auto peer = connect_when_ready(host);
  ASSERT_TRUE(peer);
  const auto connected = std::chrono::steady_clock::now();
  auto ack = peer->read(message_size, library_limit);
  ASSERT_TRUE(ack) << host.out();
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 4500ms)
      << "the first read gave up before its 5 s";
  EXPECT_EQ(hex(*ack), acknowledgement_hex);
  auto record = peer->read(record_size, library_limit);
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(record_of("silent-first")));

  auto last = peer->read(message_size, library_limit);
  ASSERT_TRUE(last) << host.out();
  EXPECT_EQ(hex(*last), acknowledgement_hex);
  EXPECT_TRUE(peer->closed_by_library(library_limit));
  ASSERT_TRUE(host.wait_for_out(supplied_line("silent-first"))) << host.out();
  expect_in_order(host.out(), {"TcpRead error in AddrHandler at location 1: code 0x1000a\n",
                               "AddrHandler received cmd with 0x0 when 0x10 expected\n",
                               "TcpRead error in AddrHandler at location 4: code 0x1000a\n",
                               "AddrHandler received cmd with 0x0 when 0x2 expected\n",
                               supplied_line("silent-first")});
}

// The receive buffer still holds the previous connection's second message.
TEST(AddressService, SilentClientAfterACompleteExchangeSeesTheOldCommand) {
  auto host = address_host("silent-later");
  ASSERT_TRUE(host.run("ready"));
  ASSERT_NO_FATAL_FAILURE(full_exchange("silent-later"));
  ASSERT_TRUE(host.wait_for_out(supplied_line("silent-later")));

  auto peer = Peer::connect(address_port);
  ASSERT_TRUE(peer);
  auto ack = peer->read(message_size, library_limit);
  ASSERT_TRUE(ack) << host.out();
  EXPECT_EQ(hex(*ack), acknowledgement_hex);
  auto record = peer->read(record_size, library_limit);
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(record_of("silent-later")));
  auto last = peer->read(message_size, library_limit);
  ASSERT_TRUE(last) << host.out();
  EXPECT_TRUE(peer->closed_by_library(library_limit));
  ASSERT_TRUE(eventually([&] { return count_of(host.out(), supplied_line("silent-later")) == 2; }))
      << host.out();

  const std::string out = host.out();
  expect_in_order(out, {"TcpRead error in AddrHandler at location 1: code 0x1000a\n",
                        "AddrHandler received cmd with 0x2 when 0x10 expected\n",
                        "TcpRead error in AddrHandler at location 4: code 0x1000a\n"});
  EXPECT_EQ(out.find("when 0x2 expected"), std::string::npos) << out;
}

struct WrongCommand {
  std::uint8_t code;
  const char *printed;  // the code as a signed byte widened to 32 bits
};

class AddressServiceWrongCommand : public testing::TestWithParam<WrongCommand> {};

TEST_P(AddressServiceWrongCommand, IsReportedAndTheExchangeGoesOn) {
  auto host = address_host("wrong-command");
  auto peer = connect_when_ready(host);
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ask(*peer, address_message(GetParam().code), "wrong-command"));
  ASSERT_NO_FATAL_FAILURE(confirm(*peer, address_message(0x02)));
  ASSERT_TRUE(host.wait_for_out(supplied_line("wrong-command"))) << host.out();
  const std::string out = host.out();
  EXPECT_NE(out.find(std::string("AddrHandler received cmd with ") + GetParam().printed +
                     " when 0x10 expected\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("when 0x2 expected"), std::string::npos) << out;
  EXPECT_EQ(out.find("error in AddrHandler"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Codes, AddressServiceWrongCommand,
                         testing::Values(WrongCommand{0x20, "0x20"}, WrongCommand{0x02, "0x2"},
                                         WrongCommand{0x90, "0xffffff90"}),
                         [](const auto &test) { return "Code" + hex({test.param.code}); });

// Only byte 15 is examined.
class AddressServiceFill : public testing::TestWithParam<std::uint8_t> {};

TEST_P(AddressServiceFill, OtherBytesOfTheServerMessagesAreIgnored) {
  auto host = address_host("any-fill");
  ASSERT_TRUE(host.run("ready"));
  ASSERT_NO_FATAL_FAILURE(full_exchange("any-fill", GetParam()));
  ASSERT_TRUE(host.wait_for_out(supplied_line("any-fill"))) << host.out();
  EXPECT_EQ(host.out().find("AddrHandler received cmd"), std::string::npos) << host.out();
}

INSTANTIATE_TEST_SUITE_P(AnyFill, AddressServiceFill, testing::Values(0xff, 0x10, 0x02, 0xa5),
                         [](const auto &test) { return "Fill" + hex({test.param}); });

TEST(AddressService, RecordIsAllZerosBeforeAnyInit) {
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    std::vector<char> buffer(wire::kMessageSize);
    return ScriptedHost::serve({{"post", [&] {
                                   return ScriptedHost::Values{MIRVOtransferTxData(
                                       buffer.data() + wire::kControlSize, 0, wire::kPayloadSize)};
                                 }}});
  });
  EXPECT_EQ(host.run("post"), -1) << "no session streams yet";
  ASSERT_NO_FATAL_FAILURE(full_exchange(""));
  EXPECT_TRUE(host.wait_for_out(supplied_line(""))) << host.out();
}

TEST(AddressService, SecondClientWaitsInTheBacklogUntilTheFirstIsDone) {
  auto host = address_host("one-at-a-time");
  auto first = connect_when_ready(host);
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(ask(*first, address_message(0x10), "one-at-a-time"));

  auto second = Peer::connect(address_port);
  ASSERT_TRUE(second) << "the backlog should take the second client";
  ASSERT_TRUE(second->send(address_message(0x10)));
  EXPECT_TRUE(second->silent_for(1500ms)) << "served while the first exchange was open";

  ASSERT_NO_FATAL_FAILURE(confirm(*first, address_message(0x02)));
  ASSERT_TRUE(host.wait_for_out(supplied_line("one-at-a-time")));
  auto ack = second->read(message_size, library_limit);
  ASSERT_TRUE(ack);
  EXPECT_EQ(hex(*ack), acknowledgement_hex);
  auto record = second->read(record_size, library_limit);
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(record_of("one-at-a-time")));
  ASSERT_NO_FATAL_FAILURE(confirm(*second, address_message(0x02)));
  EXPECT_TRUE(eventually([&] { return count_of(host.out(), supplied_line("one-at-a-time")) == 2; }))
      << host.out();
  EXPECT_EQ(host.out().find("error in AddrHandler"), std::string::npos) << host.out();
}

TEST(AddressService, NewInitTextGoesToTheNextClient) {
  const std::string longest(79, 'x');
  auto host = reinit_host("before", longest.c_str());
  ASSERT_TRUE(host.run("ready"));
  ASSERT_NO_FATAL_FAILURE(full_exchange("before"));
  ASSERT_EQ(host.run("init"), 0);
  ASSERT_NO_FATAL_FAILURE(full_exchange(longest));
  EXPECT_TRUE(host.wait_for_out(supplied_line(longest))) << host.out();
}

// The closing line reads the address again: a text stored mid-exchange shows
// there, while the record already sent keeps the old one.
TEST(AddressService, InitDuringAnExchangeShowsInTheClosingLine) {
  auto host = reinit_host("old-text", "new-text");
  auto peer = connect_when_ready(host);
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ask(*peer, address_message(0x10), "old-text"));
  ASSERT_EQ(host.run("init"), 0);
  ASSERT_NO_FATAL_FAILURE(confirm(*peer, address_message(0x02)));
  EXPECT_TRUE(host.wait_for_out(supplied_line("new-text"))) << host.out();
  EXPECT_EQ(host.out().find(supplied_line("old-text")), std::string::npos) << host.out();
}

}  // namespace
}  // namespace mirvo::test
