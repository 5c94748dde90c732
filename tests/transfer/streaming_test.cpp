#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "producer_host.h"
#include "producer_script.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using Values = ScriptedHost::Values;

// With MIRVO_TEST_ONE_CPU set, the test and every host it forks share one
// CPU: nothing in the hand-off may depend on a second one.
const bool on_one_cpu = [] {
  if (std::getenv("MIRVO_TEST_ONE_CPU") == nullptr) return false;
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    return ::sched_setaffinity(0, sizeof cpus, &cpus) == 0;
  }
  return false;
}();

int cpus_of_this_process() {
  cpu_set_t cpus;
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
}

// A pinning that did not take would leave the one-CPU run a second copy of
// the other, hiding what it is there to find.
TEST(Streaming, HostRunsOnTheTestsCpus) {
  const int ours = cpus_of_this_process();
  if (std::getenv("MIRVO_TEST_ONE_CPU") != nullptr) {
    ASSERT_TRUE(on_one_cpu) << "MIRVO_TEST_ONE_CPU is set but the test is not pinned";
    EXPECT_EQ(ours, 1) << "CPUs of the test";
  }
  ScriptedHost host([] {
    return ScriptedHost::serve({{"cpus", [] { return Values{cpus_of_this_process()}; }}});
  });
  EXPECT_EQ(host.run("cpus"), ours) << "CPUs of the host";
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<Millis>(Clock::now() - since).count());
}

// The socket layer's trace of a write: request line, then up to 64 bytes.
std::string write_trace(const Bytes &message) {
  std::string text = "TcpWrite requests len=" + std::to_string(message.size()) + "\n";
  char byte[8];
  for (std::size_t i = 0; i < message.size() && i < 64; ++i) {
    std::snprintf(byte, sizeof byte, " 0x%02x", message[i]);
    text += byte;
    if (i % 8 == 7) text += '\n';
  }
  return text + '\n';
}

Bytes data_message(int tag) {
  Bytes message(wire::kMessageSize, 0x5a);
  message[0] = message[1] = message[2] = message[3] = 0;
  for (int j = 0; j < wire::kPayloadSize; ++j)
    message[static_cast<std::size_t>(wire::kControlSize + j)] = pattern(tag, j);
  return message;
}

void expect_end_of_data_then_close(Peer &peer) {
  auto end = peer.read(wire::kControlSize);
  ASSERT_TRUE(end) << "no end-of-data message";
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  Bytes extra;
  EXPECT_TRUE(peer.closed_by_library(library_limit, &extra));
  EXPECT_TRUE(extra.empty()) << hex(extra);
}

// Server side of a session whose peer reads nothing: the host's "wait
// session" answers 1 once the session began, its "stall" how many calls
// returned before its sender got stuck, at least `least`.
void start_held_back(ScriptedHost &host, std::optional<Peer> &peer, int least, int &returned) {
  peer = start_streaming();
  ASSERT_TRUE(peer);
  peer->hold_back();
  ASSERT_EQ(host.run("wait session"), 1);
  returned = host.run("stall", 30s).value_or(-1);
  ASSERT_GE(returned, least) << "the sender never got stuck";
}

// The session after a failed one: the host's "wait next session" answers
// that it began, its "post fresh" that the post of block `tag` succeeded, and
// that block is the first to arrive.
void expect_next_session_sends(ScriptedHost &host, int tag) {
  auto next = start_streaming();
  ASSERT_TRUE(next);
  ASSERT_EQ(host.run("wait next session"), 1) << host.out();
  EXPECT_EQ(host.run("post fresh"), 0);
  EXPECT_TRUE(is_data_message(next->read(wire::kMessageSize), tag));
}

TEST(Streaming, ManyBlocksArriveInOrderWithTheirHeader) {
  constexpr int count = 200;
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    return ScriptedHost::serve(
        {{"stream", [] {
            if (!wait_for_session()) return Values{11};
            Blocks blocks(1);
            for (int i = 0; i < count; ++i) {
              std::memset(blocks.block(0), i & 0xff, wire::kPayloadSize);
              if (MIRVOtransferTxData(blocks.block(0), 0, wire::kPayloadSize) != 0)
                return Values{12};
            }
            MIRVOtransferClose();
            return Values{0};
          }}});
  });
  host.send("stream");
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  for (int i = 0; i < count; ++i) {
    auto message = peer->read(wire::kMessageSize);
    ASSERT_TRUE(message) << "block " << i;
    Bytes header(message->begin(), message->begin() + 12);
    ASSERT_EQ(hex(header), "00 00 00 00 5a 5a 5a 5a 5a 5a 5a 5a") << "block " << i;
    const auto differs = std::find_if(message->begin() + 12, message->end(),
                                      [i](std::uint8_t byte) { return byte != (i & 0xff); });
    ASSERT_TRUE(differs == message->end())
        << "block " << i << ": payload byte " << differs - message->begin() - 12 << " is "
        << hex({*differs}) << ", expected " << hex({static_cast<std::uint8_t>(i & 0xff)});
  }
  auto end = peer->read(12);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(peer->closed_by_library());
  EXPECT_EQ(host.answer(), 0);
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// The size only chooses between a data message and end-of-data: size 1
// still sends all 16372 bytes from the block, with the verbose lines of a
// block and the write trace.
TEST(Streaming, SizeOneSendsAFullMessageWithItsTrace) {
  constexpr int tag = 7;
  ScriptedHost host([] {
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    Blocks blocks(1);
    fill(blocks.block(0), tag);
    return ScriptedHost::serve(
        {{"wait session", session_began},
         {"post", [&] { return Values{MIRVOtransferTxData(blocks.block(0), 0, 1)}; }}});
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(host.run("wait session"), 1);
  EXPECT_EQ(host.run("post"), 0);
  EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
  EXPECT_TRUE(host.wait_for_out("TcpWrite at location 6: sent REPLY_OK\n"));
  const std::string out = host.out();
  for (const char *line :
       {"MIRVOtransferTxData sending", "TransferTxWait waiting", "TransferTxWait complete",
        "Thread_Send running", "TcpWrite at location 6: sent REPLY_OK", "Sent 1 bytes to server"})
    EXPECT_NE(out.find(std::string("\n") + line + "\n"), std::string::npos)
        << "missing line: " << line;
  EXPECT_NE(out.find(write_trace(data_message(tag))), std::string::npos)
      << "expected trace:\n"
      << write_trace(data_message(tag)) << "output:\n"
      << out;
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

TEST(Streaming, SizeZeroSendsEndOfDataAndTheSessionGoesOn) {
  ScriptedHost host([] {
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    Blocks blocks(1);
    char *block = blocks.block(0);
    // The header goes over the first 4 of the 12 bytes in front; the other 8 travel as they are.
    const unsigned char front[12] = {0xee, 0xee, 0xee, 0xee, 0x11, 0x22,
                                     0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(block - 12, front, sizeof front);
    return ScriptedHost::serve({
        {"wait session", session_began},
        {"end of data",
         [&] {
           const int result = MIRVOtransferTxData(block, 0, 0);
           return Values{result, MIRVOtransferStatus()};
         }},
        {"post",
         [&] {
           fill(block, 3);
           return Values{MIRVOtransferTxData(block, 0, wire::kPayloadSize)};
         }},
    });
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(host.run("wait session"), 1);
  const auto ended = host.run_all("end of data").value_or(Values{});
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], 0);
  EXPECT_EQ(ended[1], 1) << "the session ended";
  auto end = peer->read(wire::kControlSize);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 11 22 33 44 55 66 77 88");
  EXPECT_EQ(host.run("post"), 0);
  EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), 3));
  EXPECT_TRUE(peer->silent_for(300ms)) << "the connection did not stay open";
  const std::string out = host.out();
  EXPECT_NE(out.find("TcpWrite requests len=12\n 0x02 0x00 0x00 0x00 0x11 0x22 0x33 0x44\n 0x55 "
                     "0x66 0x77 0x88\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nTcpWrite at location 5: sent REPLY_NOREAD\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nSent 0 bytes to server\n"), std::string::npos) << out;
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// Without a session, or without a block, nothing is posted; the first call
// starts the service itself, with an empty address text.
TEST(Streaming, TxDataRefusedWithoutSessionOrBlock) {
  constexpr int tag = 5;
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    Blocks blocks(1);
    fill(blocks.block(0), tag);
    return ScriptedHost::serve({
        {"without session",
         [&] {
           Values told{MIRVOtransferTxData(blocks.block(0), 0, wire::kPayloadSize),
                       static_cast<int>(std::strlen(IPAddress))};
           const auto start = Clock::now();
           told.push_back(MIRVOtransferTxData(blocks.block(0), 0, wire::kPayloadSize));
           told.push_back(elapsed_ms(start));
           told.push_back(MIRVOtransferState());
           return told;
         }},
        {"with session",
         [&] {
           Values told{wait_for_session() ? 1 : 0};
           told.push_back(MIRVOtransferTxData(nullptr, 0, wire::kPayloadSize));
           told.push_back(MIRVOtransferState());
           told.push_back(MIRVOtransferTxData(blocks.block(0), 0, wire::kPayloadSize));
           return told;
         }},
    });
  });
  const auto before = host.run_all("without session", 15s).value_or(Values{});
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[0], -1) << "before any start";
  EXPECT_EQ(before[1], 0) << "address text length";
  EXPECT_EQ(before[2], -1) << "started, no session";
  EXPECT_LT(before[3], 5000) << "ms the call without a session took";
  EXPECT_EQ(before[4], 0) << "state";
  EXPECT_NE(host.out().find("TCP MIRVO transfer library build "), std::string::npos);

  // The address service hands out the empty text.
  auto address = Peer::connect(wire::kAddressPort);
  ASSERT_TRUE(address);
  Bytes ask(wire::kAddressMessageSize, 0);
  ask[15] = 0x10;
  ASSERT_TRUE(address->send(ask));
  ASSERT_TRUE(address->read(wire::kAddressMessageSize));
  auto record = address->read(wire::kAddressSize);
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(Bytes(wire::kAddressSize, 0)));

  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  const auto during = host.run_all("with session").value_or(Values{});
  ASSERT_EQ(during.size(), 4u);
  ASSERT_EQ(during[0], 1);
  EXPECT_EQ(during[1], -1) << "null block";
  EXPECT_EQ(during[2], 0) << "state after a null block";
  EXPECT_EQ(during[3], 0);
  EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag)) << "the first message";
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// Close while the loop waits sends end-of-data and ends the session; made
// between sessions it stays pending and opens the next session, which goes on.
TEST(Streaming, CloseWhileWaitingAndBetweenSessions) {
  ScriptedProducer producer(false);
  auto first = start_streaming();
  ASSERT_TRUE(first);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_TRUE(is_data_message(first->read(wire::kMessageSize), 0));
  producer.run(ScriptedProducer::close_session);
  ASSERT_NO_FATAL_FAILURE(expect_end_of_data_then_close(*first));
  EXPECT_EQ(producer.run(ScriptedProducer::status), 0);
  EXPECT_EQ(producer.run(ScriptedProducer::pending), 0);

  producer.run(ScriptedProducer::close_session);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(producer.run(ScriptedProducer::pending), 1) << "the end-of-data post was not kept";

  auto second = start_streaming();
  ASSERT_TRUE(second);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  auto end = second->read(wire::kControlSize);
  ASSERT_TRUE(end) << "the session did not begin with end-of-data";
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(eventually([&] { return producer.run(ScriptedProducer::pending) == 0; }));
  for (int tag = 1; tag <= 2; ++tag) {
    EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
    EXPECT_TRUE(is_data_message(second->read(wire::kMessageSize), tag));
  }
  EXPECT_TRUE(second->silent_for(300ms)) << "the session ended";
  EXPECT_EQ(producer.run(ScriptedProducer::status), 1);
  EXPECT_EQ(producer.quit(), 0) << producer.host().out() << producer.host().err();
}

// The peer reads nothing until Close was made, so Close meets a block in
// the middle of its write: that block completes, the end-of-data message
// follows it, and the session ends as closed.
TEST(Streaming, CloseWhileABlockIsSentEndsWithTheEndOfDataMessage) {
  ScriptedHost host([] {
    ProducerScript script({});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands({
        {"close",
         [&] {
           MIRVOtransferClose();
           Streamer &streamer = script.streamer();
           streamer.join();
           wait_for_session_end();
           return Values{streamer.returned(), streamer.failed() ? 1 : 0, MIRVOtransferEndReason()};
         }},
    }));
  });
  std::optional<Peer> peer;
  int finished = -1;
  ASSERT_NO_FATAL_FAILURE(start_held_back(host, peer, 0, finished));
  host.send("close");
  peer->let_go();
  for (int tag = 0; tag <= finished; ++tag)
    ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
  ASSERT_NO_FATAL_FAILURE(expect_end_of_data_then_close(*peer));
  const auto closed = host.answer_all().value_or(Values{});
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0], finished + 1) << "the block under way was posted and sent";
  EXPECT_EQ(closed[1], 1) << "the next call was refused";
  EXPECT_EQ(closed[2], MIRVO_END_CLOSE);
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// In overlap mode a Close made right after the last call meets that block
// in its write nearly every time: every session still ends with the
// end-of-data message, and the producer learns it ended as closed.
TEST(Streaming, CloseRightAfterOverlappedBlocksAlwaysSendsEndOfData) {
  constexpr int sessions = 50;
  constexpr int blocks = 5;
  ScriptedHost host([] {
    ProducerScript script({.overlap = true, .burst = blocks});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands());
  });
  int tag = 0;
  for (int session = 0; session < sessions; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    host.send(ProducerScript::burst_and_close);
    for (int i = 0; i < blocks; ++i, ++tag)
      ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
    ASSERT_NO_FATAL_FAILURE(expect_end_of_data_then_close(*peer));
    const auto told = host.answer_all().value_or(Values{});
    ASSERT_EQ(told.size(), 2u) << host.out();
    EXPECT_EQ(told[0], blocks);
    EXPECT_EQ(told[1], MIRVO_END_CLOSE);
  }
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// The socket layer's trace: its request, chunk and result lines and the
// byte dumps (lines of " 0x.." and the empty line after each dump).
bool is_trace_line(const std::string &line) {
  return line.empty() || line.rfind(" 0x", 0) == 0 || line.rfind("TcpWrite requests ", 0) == 0 ||
         line.rfind("recv returns ", 0) == 0 || line.rfind("TcpRead returns ", 0) == 0 ||
         line.rfind("TcpWrite() : send() returns ", 0) == 0;
}

// A host's console over one session of two blocks and a Close, sorted by
// line (the threads' lines may come in either order), and how many of its
// lines were trace lines.
std::pair<std::vector<std::string>, int> session_console(const char *trace_setting,
                                                         bool verbose = false) {
  if (trace_setting != nullptr)
    ::setenv("MIRVO_TRACE", trace_setting, 1);
  else
    ::unsetenv("MIRVO_TRACE");
  ScriptedHost host([verbose] {
    ProducerScript script({.verbose = verbose, .burst = 2});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands());
  });
  ::unsetenv("MIRVO_TRACE");
  auto peer = start_streaming();
  EXPECT_TRUE(peer);
  if (!peer) return {};
  EXPECT_EQ(host.run_all(ProducerScript::burst_and_close), (Values{2, MIRVO_END_CLOSE}));
  for (int tag = 0; tag < 2; ++tag)
    EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
  expect_end_of_data_then_close(*peer);
  EXPECT_TRUE(eventually(
      [&] { return count_of(host.out(), "Waiting network connection request\n") == 2; }));
  EXPECT_EQ(host.quit(), 0) << host.err();
  std::vector<std::string> lines;
  int traced = 0;
  const std::string out = host.out();
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (is_trace_line(line))
      ++traced;
    else
      lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return {lines, traced};
}

// MIRVO_TRACE=off takes away the socket trace and nothing else; any other
// value leaves it as it is.
TEST(Streaming, TraceOffSilencesExactlyTheSocketTrace) {
  const auto [expected, traced] = session_console(nullptr);
  ASSERT_GT(traced, 10) << "the trace is printed by default";
  struct TraceCase {
    const char *value;
    bool silent;
  };
  for (const TraceCase each : {TraceCase{"off", true}, TraceCase{"OFF", false},
                               TraceCase{"0", false}, TraceCase{"on", false}}) {
    SCOPED_TRACE(std::string("MIRVO_TRACE=") + each.value);
    const auto [lines, trace_lines] = session_console(each.value);
    EXPECT_EQ(lines, expected) << "the other lines changed";
    if (each.silent)
      EXPECT_EQ(trace_lines, 0);
    else
      EXPECT_GT(trace_lines, 10);
  }
  const auto [verbose_lines, verbose_traced] = session_console("off", true);
  EXPECT_EQ(verbose_traced, 0);
  EXPECT_EQ(std::count(verbose_lines.begin(), verbose_lines.end(),
                       "TcpWrite at location 6: sent REPLY_OK"),
            2)
      << "a verbose line was silenced";
}

// Overlap mode with two buffers in turn: a call returns while its block is
// still being sent, the next one waits for that block before posting, and
// no block is lost or overwritten.
TEST(Streaming, OverlapModeReturnsEarlyAndKeepsBuffersIntact) {
  constexpr int count = 100;
  ScriptedHost host([] {
    ProducerScript script({.overlap = true, .stream_blocks = count});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands({
        {"finish",
         [&] {
           Streamer &streamer = script.streamer();
           streamer.join();
           const int returned = streamer.returned();
           MIRVOtransferTxWait();
           MIRVOtransferClose();
           return Values{returned};
         }},
    }));
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(host.run("wait session"), 1);
  const auto stalled = host.run_all("stall", 30s).value_or(Values{-1, -1});
  ASSERT_EQ(stalled.size(), 2u);
  const int returned = stalled[0];
  ASSERT_GE(returned, 1) << "the sender never got stuck";
  EXPECT_LT(returned, count);
  EXPECT_EQ(stalled[1], 1) << "block " << returned - 1
                           << " was not under way although its call returned";
  host.send("finish");
  for (int tag = 0; tag < count; ++tag)
    ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
  EXPECT_EQ(host.answer(), count);
  ASSERT_NO_FATAL_FAILURE(expect_end_of_data_then_close(*peer));
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
  // Blocks the socket took only part of at once still show one write each.
  const std::string out = host.out();
  const std::string request = "TcpWrite requests len=16384\n";
  int traced = 0;
  for (auto at = out.find(request); at != std::string::npos; at = out.find(request, at + 1))
    ++traced;
  EXPECT_EQ(traced, count) << out;
}

// The data-message write gives up after its 25-second wait: the session
// ends, waiters are released, and the next session is served.
TEST(Streaming, ServerThatStopsReadingTimesOut) {
  constexpr int fresh_tag = 50;
  ScriptedHost host([] {
    ProducerScript script({.fresh_tag = fresh_tag});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands({
        {"wait out the write",
         [&] {
           const auto start = Clock::now();
           Values told{MIRVOtransferTxWait(), elapsed_ms(start), MIRVOtransferStatus()};
           const Values joined = script.join_values();
           told.push_back(joined[1]);
           told.push_back(joined[0]);
           told.push_back(script.post_fresh_block());
           return told;
         }},
    }));
  });
  std::optional<Peer> peer;
  int finished = -1;
  ASSERT_NO_FATAL_FAILURE(start_held_back(host, peer, 0, finished));
  const auto waited = host.run_all("wait out the write", 60s).value_or(Values{});
  ASSERT_EQ(waited.size(), 6u);
  EXPECT_EQ(waited[0], 1) << "TxWait did not wait";
  // The write was stuck for a second or two before TxWait began.
  EXPECT_GE(waited[1], 20000) << "ms TxWait waited for a 25 s write";
  EXPECT_LT(waited[1], 35000) << "ms TxWait waited for a 25 s write";
  EXPECT_EQ(waited[2], 0) << "status after the failed write";
  EXPECT_EQ(waited[3], finished + 1) << "the stuck block's call";
  EXPECT_EQ(waited[4], 1) << "the call after the failure";
  EXPECT_EQ(waited[5], -1) << "a call after the failure";
  EXPECT_NE(host.out().find("TcpWrite error at location 6: code 0x1000a\n"), std::string::npos)
      << host.out();
  peer->reset();

  ASSERT_NO_FATAL_FAILURE(expect_next_session_sends(host, fresh_tag));
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// A bye arrives while block X is stuck and the producer, no longer in
// overlap mode, waits in its next call to post block Y. X completes and the
// session ends: Y, posted just then or refused, never goes out, its call
// returns -1, and the next session sends only what it is given.
TEST(Streaming, BlockPostedAsTheSessionEndsIsNeverSent) {
  constexpr int fresh_tag = 200;
  ScriptedHost host([] {
    ProducerScript script({.verbose = true, .overlap = true, .fresh_tag = fresh_tag});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands({
        {"stall",
         [&] {
           const Values stalled = script.stall_values();
           MIRVOtransferUseOverlap(0);
           return stalled;
         }},
        {"post fresh and close",
         [&] {
           const int result = script.post_fresh_block();
           MIRVOtransferClose();
           return Values{result};
         }},
    }));
  });
  std::optional<Peer> peer;
  int returned = -1;
  ASSERT_NO_FATAL_FAILURE(start_held_back(host, peer, 1, returned));
  auto reply = say_bye(0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(host.wait_for_out("ByeHandler ending\n"));
  peer->let_go();
  for (int tag = 0; tag < returned; ++tag)
    ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
  Bytes extra;
  EXPECT_TRUE(peer->closed_by_library(library_limit, &extra));
  EXPECT_TRUE(extra.empty()) << extra.size() << " bytes after block " << returned - 1;
  const auto joined = host.run_all("join").value_or(Values{});
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0], 1) << "block Y's call did not fail";
  EXPECT_EQ(joined[1], returned) << "block Y's call returned 0";
  EXPECT_EQ(joined[2], 0) << "block Y is still pending";

  auto next = start_streaming();
  ASSERT_TRUE(next);
  ASSERT_EQ(host.run("wait next session"), 1);
  EXPECT_EQ(host.run("post fresh and close"), 0);
  auto first = next->read(wire::kMessageSize);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_data_message(first, fresh_tag)) << "first message of the next session";
  ASSERT_NO_FATAL_FAILURE(expect_end_of_data_then_close(*next));
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// Byes arriving while the producer streams as fast as it can: the block
// posted as a session ends races the sender's close of the session. Every
// call that returned 0 was sent in its session, in order, and no refused
// block opens the next session.
TEST(Streaming, ByeMidStreamLosesAndResendsNothing) {
  constexpr int rounds = 20;
  // "round": 1 once the session began, then the calls that returned 0
  // before one was refused and the session ended (-1: it did not end).
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    Blocks blocks(2);
    int tag = 0;
    return ScriptedHost::serve(
        {{"round", [&] {
            if (!wait_for_session()) return Values{0, 0};
            int sent = 0;
            for (;; ++tag) {
              fill(blocks.block(tag % 2), tag);
              if (MIRVOtransferTxData(blocks.block(tag % 2), 0, wire::kPayloadSize) != 0) break;
              ++sent;
            }
            ++tag;
            return Values{1, wait_for_session_end() ? sent : -1};
          }}});
  });
  int tag = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host.send("round");
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    int received = 0;
    for (; received < 3; ++received)
      ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag + received));
    ASSERT_TRUE(say_bye(0));
    for (;; ++received) {
      auto message = peer->read(wire::kMessageSize);
      if (!message) break;
      ASSERT_TRUE(is_data_message(message, tag + received));
    }
    EXPECT_TRUE(peer->closed_by_library());
    const auto told = host.answer_all().value_or(Values{0, 0});
    ASSERT_EQ(told.size(), 2u);
    ASSERT_EQ(told[0], 1);
    EXPECT_EQ(told[1], received) << "calls that returned 0";
    tag += received + 1;
  }
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// Overlap mode, and Close at once after the last call: the last block may
// still wait in the hand-off. Every block whose call returned 0 arrives, in
// order, before the end-of-data message if there is one (none when Close met
// the block being sent), and nothing follows.
TEST(Streaming, CloseRightAfterOverlapCallsSendsEveryBlockFirst) {
  constexpr int sessions = 50;
  constexpr int blocks_per_session = 3;
  ScriptedHost host([] {
    ProducerScript script({.overlap = true, .burst = blocks_per_session});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands());
  });
  int tag = 0, ended_by_end_of_data = 0;
  for (int s = 0; s < sessions; ++s) {
    SCOPED_TRACE("session " + std::to_string(s));
    host.send(ProducerScript::burst_and_close);
    auto peer = start_streaming();
    ASSERT_TRUE(peer);
    int received = 0;
    bool end_of_data = false;
    for (;;) {
      auto header = peer->read(wire::kControlSize);
      if (!header) break;
      if ((*header)[0] == 2) {
        ASSERT_EQ(hex(*header), "02 00 00 00 00 00 00 00 00 00 00 00");
        end_of_data = true;
        break;
      }
      auto rest = peer->read(wire::kMessageSize - wire::kControlSize);
      ASSERT_TRUE(rest) << "a data message cut short";
      header->insert(header->end(), rest->begin(), rest->end());
      ASSERT_TRUE(is_data_message(header, tag + received));
      ++received;
    }
    Bytes extra;
    EXPECT_TRUE(peer->closed_by_library(library_limit, &extra));
    EXPECT_TRUE(extra.empty()) << extra.size() << " bytes after the end-of-data message";
    const auto told = host.answer_all().value_or(Values{});
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], received) << "calls that returned 0, against blocks that arrived";
    EXPECT_NE(told[1], -1) << "the session did not end";
    ended_by_end_of_data += end_of_data ? 1 : 0;
    tag += blocks_per_session;
  }
  RecordProperty("ended_by_end_of_data", ended_by_end_of_data);
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// Flat out in overlap mode at the default TcpWind most blocks leave a rest
// that the producer's next call writes. A producer that stops calling after
// a burst still has its last block go out whole, in order, with no call of
// its own; and the bursts after it go on from there.
TEST(Streaming, LastOverlappedBlockArrivesWithoutAnotherCall) {
  constexpr int bursts = 30;
  constexpr int blocks_per_burst = 40;
  ScriptedHost host([] {
    ProducerScript script({.overlap = true});
    if (!script.start()) return 10;
    Blocks buffers(2);
    int tag = 0;
    return ScriptedHost::serve(script.commands({
        {"burst",
         [&] {
           int returned = 0;
           for (int i = 0; i < blocks_per_burst; ++i, ++tag) {
             char *block = buffers.block(tag % 2);
             fill(block, tag);
             if (MIRVOtransferTxData(block, 0, wire::kPayloadSize) == 0) ++returned;
           }
           return Values{returned};
         }},
        {"close",
         [] {
           MIRVOtransferClose();
           return Values{wait_for_session_end() ? MIRVOtransferEndReason() : -1};
         }},
    }));
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(host.run("wait session"), 1);
  int tag = 0;
  for (int burst = 0; burst < bursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    host.send("burst");
    for (int i = 0; i < blocks_per_burst; ++i, ++tag)
      ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
    EXPECT_EQ(host.answer(), blocks_per_burst) << "calls that returned 0";
  }
  host.send("close");
  ASSERT_NO_FATAL_FAILURE(expect_end_of_data_then_close(*peer));
  EXPECT_EQ(host.answer(), MIRVO_END_CLOSE);
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// A peer that goes away while a block is written: the write fails, the host
// lives on (its signal_block holds off nothing) and serves the next session.
struct PeerLeaving {
  const char *name;
  // A stuck write, then a reset; else a half close first: the reset the
  // close then brings meets a half-closed connection, and the next send
  // fails with EPIPE, the error that raises SIGPIPE.
  bool reset;
  bool overlap;
};

std::ostream &operator<<(std::ostream &out, const PeerLeaving &leaving) {
  return out << leaving.name;
}

class PeerLeavesDuringAWrite : public ::testing::TestWithParam<PeerLeaving> {};

TEST_P(PeerLeavesDuringAWrite, HostSurvivesAndServesTheNextSession) {
  constexpr int fresh_tag = 60;
  const bool overlap = GetParam().overlap;
  ScriptedHost host([overlap] {
    ProducerScript script({.overlap = overlap, .stream_blocks = 100000, .fresh_tag = fresh_tag});
    if (!script.start()) return 10;
    return ScriptedHost::serve(script.commands());
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(host.run("wait session"), 1);
  if (GetParam().reset) {
    peer->hold_back();
    ASSERT_EQ(host.run("stream"), 0);
    ASSERT_GE(host.run("stall", 30s).value_or(-1), 0) << "the sender never got stuck";
    peer->reset();
  } else {
    ASSERT_EQ(host.run("stream"), 0);
    for (int tag = 0; tag < 3; ++tag)
      ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), tag));
    peer->shutdown_write();
    ASSERT_TRUE(is_data_message(peer->read(wire::kMessageSize), 3));
    peer->close();
  }
  EXPECT_EQ(host.run("join", 30s), 1) << "the producer was not refused after the failure";
  // The write that meets the peer's leaving fails, unless the sender, waiting
  // for the next block just then, saw it first.
  EXPECT_TRUE(eventually([&] {
    const std::string out = host.out();
    return out.find("TcpWrite error at location 6: code 0x10009\n") != std::string::npos ||
           out.find("Data connection lost while waiting for a block: ") != std::string::npos;
  })) << host.out();

  ASSERT_NO_FATAL_FAILURE(expect_next_session_sends(host, fresh_tag));
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

INSTANTIATE_TEST_SUITE_P(Streaming, PeerLeavesDuringAWrite,
                         ::testing::Values(PeerLeaving{"Reset", true, false},
                                           PeerLeaving{"HalfCloseThenClose", false, false},
                                           PeerLeaving{"ResetOverlap", true, true},
                                           PeerLeaving{"HalfCloseThenCloseOverlap", false, true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::test
