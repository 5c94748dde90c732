// A host under pressure: its descriptor table full when a server connects,
// its standard output a pipe nobody reads. None of it may end the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "producer_host.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Step = ScriptedProducer;

// Room for the library and the test harness, and little more.
constexpr int descriptor_limit = 64;

enum class Site { data_port, bye, address };

struct PressureCase {
  const char *name;
  Site site;
  const char *line;
};

void PrintTo(const PressureCase &each, std::ostream *out) { *out << each.name; }

class FullDescriptorTable : public ::testing::TestWithParam<PressureCase> {};

// The connection waits in the backlog while the table is full, the accept
// says why once however often it retries, and the connection is served as
// soon as a descriptor comes free.
TEST_P(FullDescriptorTable, ConnectionIsServedOnceADescriptorIsFree) {
  const PressureCase &each = GetParam();
  ScriptedProducer producer{true, descriptor_limit};
  auto &host = producer.host();
  std::optional<Peer> data;
  if (each.site == Site::bye) {
    data = start_streaming();
    ASSERT_TRUE(data);
    ASSERT_EQ(producer.run(Step::wait_session), 1);
  }
  ASSERT_GT(producer.run(Step::fill_table).value_or(-1), 0);

  const int port = each.site == Site::address ? wire::kAddressPort : wire::kDataPort;
  auto peer = Peer::connect(port);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->send(each.site == Site::address ? address_message(0x10)
                                                    : command(wire::kCmdNoop, 0x44)));
  ASSERT_TRUE(host.wait_for_out(each.line)) << host.out();
  // Several retries of the back-off, all in the one episode.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(peer->silent_for(10ms));
  ASSERT_EQ(producer.run(Step::release_one), 0);

  if (each.site == Site::address) {
    auto ack = peer->read(wire::kAddressMessageSize);
    ASSERT_TRUE(ack) << host.out();
    auto record = peer->read(wire::kAddressSize);
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record->data())), "producer-1");
  } else {
    auto reply = peer->read(wire::kControlSize);
    ASSERT_TRUE(reply) << host.out();
    EXPECT_EQ(hex(*reply), "00 00 00 00 44 44 44 44 44 44 44 44");
  }
  if (each.site == Site::bye) {
    ASSERT_TRUE(host.wait_for_out("ByeHandler ending\n"));
    EXPECT_EQ(producer.run(Step::post_block), 0);
    EXPECT_TRUE(is_data_message(data->read(wire::kMessageSize), 0));
    EXPECT_TRUE(data->closed_by_library()) << "the bye did not end the session";
  }
  EXPECT_EQ(count_of(host.out(), each.line), 1) << host.out();
  EXPECT_TRUE(host.running());
  EXPECT_EQ(producer.run(Step::release_all), 0);
  EXPECT_EQ(producer.quit(), 0) << host.out();
}

INSTANTIATE_TEST_SUITE_P(
    Pressure, FullDescriptorTable,
    ::testing::Values(
        PressureCase{"DataPort", Site::data_port,
                     "Thread_Send cannot accept a connection: Too many open files; retrying\n"},
        PressureCase{"Bye", Site::bye,
                     "ByeHandler cannot accept a connection: Too many open files; retrying\n"},
        PressureCase{"Address", Site::address,
                     "AddrHandler cannot accept a connection: Too many open files; retrying\n"}),
    [](const auto &each) { return std::string(each.param.name); });

// The session starts and ends while not one descriptor is free: nothing the
// bye handler needs to be stopped is made per session.
TEST(Pressure, SessionEndsWithNoDescriptorFree) {
  ScriptedProducer producer{true, descriptor_limit};
  auto &host = producer.host();
  auto data = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->send(command(wire::kCmdInit)));
  ASSERT_TRUE(data->read(wire::kControlSize));
  ASSERT_GT(producer.run(Step::fill_table).value_or(-1), 0);

  ASSERT_TRUE(data->send(command(wire::kCmdRead)));
  ASSERT_EQ(producer.run(Step::wait_session), 1);
  EXPECT_EQ(producer.run(Step::post_block), 0);
  EXPECT_TRUE(is_data_message(data->read(wire::kMessageSize), 0));
  EXPECT_EQ(producer.run(Step::close_session), 0);
  auto end = data->read(wire::kControlSize);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(data->closed_by_library()) << "the session did not end";

  ASSERT_EQ(producer.run(Step::release_all), 0);
  auto next = start_streaming();
  ASSERT_TRUE(next);
  ASSERT_EQ(producer.run(Step::wait_session), 1);
  ASSERT_TRUE(say_bye(wire::kCmdNoop));
  ASSERT_TRUE(host.wait_for_out("ByeHandler ending\n"));
  EXPECT_EQ(producer.run(Step::post_block), 0);
  EXPECT_TRUE(is_data_message(next->read(wire::kMessageSize), 1));
  EXPECT_TRUE(next->closed_by_library());
  EXPECT_EQ(host.out().find("eventfd"), std::string::npos) << host.out();
  EXPECT_EQ(host.err().find("eventfd"), std::string::npos) << host.err();
  EXPECT_EQ(producer.quit(), 0) << host.out();
}

// A session opened while not one descriptor is free needs none to run at
// full speed. Without the sender's wake-up descriptor every block would
// wait out a 10-ms poll slice: 2,000 blocks would take 20 s at least.
TEST(Pressure, SessionStartedWithNoDescriptorFreeStreamsAtFullRate) {
  constexpr int blocks = 2000;
  ScriptedHost host([] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = descriptor_limit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("crowded") != 0) return 10;
    std::vector<int> held;
    Blocks buffers(1);
    return ScriptedHost::serve({
        {"fill table",
         [&] {
           int fd;
           while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) held.push_back(fd);
           return ScriptedHost::Values{errno == EMFILE ? static_cast<int>(held.size()) : -1};
         }},
        {"stream",
         [&] {
           if (!wait_for_session()) return ScriptedHost::Values{-1};
           const auto start = std::chrono::steady_clock::now();
           int sent = 0;
           for (; sent < blocks; ++sent) {
             fill(buffers.block(0), sent % 256);
             if (MIRVOtransferTxData(buffers.block(0), 0, wire::kPayloadSize) != 0) break;
           }
           const auto took = std::chrono::steady_clock::now() - start;
           // The host's exit needs descriptors again (a sanitizer's leak check).
           for (int each : held) ::close(each);
           held.clear();
           return ScriptedHost::Values{
               sent, static_cast<int>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
         }},
    });
  });
  auto data = Peer::connect(wire::kDataPort, 15s);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->send(command(wire::kCmdInit)));
  ASSERT_TRUE(data->read(wire::kControlSize));
  ASSERT_GT(host.run("fill table").value_or(-1), 0);
  ASSERT_TRUE(data->send(command(wire::kCmdRead)));
  host.send("stream");
  for (int tag = 0; tag < blocks; ++tag)
    ASSERT_TRUE(is_data_message(data->read(wire::kMessageSize), tag % 256)) << "block " << tag;
  const auto streamed = host.answer_all(30s).value_or(ScriptedHost::Values{});
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0], blocks);
  EXPECT_LT(streamed[1], 10000) << "ms for " << blocks << " blocks: the sender polls in slices";
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

// The test hosts' signal_block blocks nothing: SIGPIPE from the library's
// own console output would end the host. The trace reaches the pipe with
// every block when stdout is unbuffered or line buffered, and only with the
// block that overflows stdio's buffer when it is fully buffered, as a host's
// stdout into a pipe is.
class ClosedStdout : public ::testing::TestWithParam<int> {};

TEST_P(ClosedStdout, HostSurvives) {
  const int buffering = GetParam();
  ScriptedHost host([buffering] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("no-reader") != 0) return 10;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 11;
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], 1);
    ::close(pipe_ends[1]);
    if (std::setvbuf(stdout, nullptr, buffering, BUFSIZ) != 0) return 13;
    Blocks blocks(2);
    int tag = 0;
    const int served = ScriptedHost::serve({
        {"ready", [] { return ScriptedHost::Values{0}; }},
        {"post",
         [&] {
           if (!wait_for_session()) return ScriptedHost::Values{12};
           fill(blocks.block(tag % 2), tag);
           const int result = MIRVOtransferTxData(blocks.block(tag % 2), 0, wire::kPayloadSize);
           ++tag;
           return ScriptedHost::Values{result};
         }},
    });
    ::dup2(saved, 1);
    return served;
  });
  ASSERT_EQ(host.run("ready"), 0);
  auto data = start_streaming();
  ASSERT_TRUE(data);
  // Enough trace to overflow stdio's buffer several times: most blocks' trace
  // only fills it, and the write to the pipe comes with some later block.
  for (int tag = 0; tag < 64; ++tag) {
    ASSERT_EQ(host.run("post"), 0) << "block " << tag;
    ASSERT_TRUE(is_data_message(data->read(wire::kMessageSize), tag)) << "block " << tag;
  }
  auto ack = Peer::connect(wire::kAddressPort);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(ack->send(address_message(0x10)));
  EXPECT_TRUE(ack->read(wire::kAddressMessageSize));
  ASSERT_TRUE(say_bye(wire::kCmdNoop));
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Buffering, ClosedStdout, ::testing::Values(_IONBF, _IOLBF, _IOFBF),
                         [](const ::testing::TestParamInfo<int> &param_info) {
                           switch (param_info.param) {
                             case _IONBF: return std::string("Unbuffered");
                             case _IOLBF: return std::string("LineBuffered");
                             default: return std::string("FullyBuffered");
                           }
                         });

}  // namespace
}  // namespace mirvo::test
