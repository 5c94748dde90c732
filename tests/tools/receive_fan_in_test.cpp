// One mirvo-receive draining several producers at once: each keeps its own
// verification and summary, and one that fails does not spoil the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "block_stamp.h"
#include "fake_producer.h"
#include "library_producer.h"
#include "receiver_run.h"
#include "stamped_stream.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

constexpr std::uint64_t kBlocks = 40;

std::string out_pattern() {
  return ::testing::TempDir() + "mirvo-fan-in-" + std::to_string(::getpid()) + "-%h.dat";
}

std::string out_file(const std::string &host) {
  return ::testing::TempDir() + "mirvo-fan-in-" + std::to_string(::getpid()) + "-" + host + ".dat";
}

// The number of intact blocks numbered 0, 1, 2, ... at the start of the file.
std::size_t blocks_in_order(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
  std::size_t sequence = 0;
  for (std::size_t at = 0; at + wire::kPayloadSize <= bytes.size(); at += wire::kPayloadSize) {
    const auto stamp = tools::check_block(bytes.data() + at);
    if (!stamp.intact || stamp.sequence != sequence) break;
    ++sequence;
  }
  return bytes.size() == sequence * wire::kPayloadSize ? sequence : 0;
}

// A line of the receiver's, or the start of one.
bool has_line(const ReceiverRun &run, const std::string &text) {
  return run.err.find("mirvo-receive: " + text) != std::string::npos;
}

TEST(ReceiverFanIn, OneProducerClosingMidMessageFailsAloneAndIsNamed) {
  const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::string bad = "127.0.0.4";
  std::vector<std::unique_ptr<FakeProducer>> producers;
  std::vector<std::string> args{"--no-address", "--verify",   "--timeout", "5",
                                "--out",        out_pattern()};
  for (const auto &host : hosts) {
    producers.push_back(std::make_unique<FakeProducer>(
        3001, host == bad ? streams_stamped(kBlocks / 2, 5000) : streams_stamped(kBlocks),
        host.c_str()));
    args.insert(args.end(), {"--host", host});
  }
  const auto run = run_receiver(args);
  EXPECT_EQ(run.status, 1) << run.err;
  for (const auto &host : hosts) {
    if (host == bad) continue;
    EXPECT_TRUE(has_line(run, host + ": received 40 blocks, 654880 bytes")) << run.err;
    EXPECT_TRUE(has_line(run, host + ": verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt"))
        << run.err;
    EXPECT_EQ(blocks_in_order(out_file(host)), kBlocks) << host;
  }
  EXPECT_TRUE(has_line(run, bad + ": the producer closed the connection in the middle of a data "
                                  "message (5000 of 16384 bytes)"))
      << run.err;
  EXPECT_EQ(blocks_in_order(out_file(bad)), kBlocks / 2);
  EXPECT_NE(run.err.find("mirvo-receive: 140 blocks from 4 producers, 2292080 bytes in "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; 3 passed, 1 failed: 127.0.0.4\n"), std::string::npos) << run.err;
  for (const auto &host : hosts) std::remove(out_file(host).c_str());
}

TEST(ReceiverFanIn, EveryProducerCleanExitsZero) {
  std::vector<std::unique_ptr<FakeProducer>> producers;
  std::vector<std::string> args{"--no-address", "--verify", "--timeout", "5"};
  for (const char *host : {"127.0.0.2", "127.0.0.3"}) {
    producers.push_back(std::make_unique<FakeProducer>(3001, streams_stamped(kBlocks), host));
    args.insert(args.end(), {"--host", host});
  }
  const auto run = run_receiver(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: 80 blocks from 2 producers, "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; all passed\n"), std::string::npos) << run.err;
  EXPECT_TRUE(has_line(run, "127.0.0.2: verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt"));
}

// Two real producers in one namespace, each listening on its own address.
TEST(ReceiverFanIn, TwoLibraryProducersAreDrainedAndVerifiedSideBySide) {
  auto left = start_producer(in_order(200), "left", "127.0.0.2");
  auto right = start_producer(in_order(300), "right", "127.0.0.3");
  const auto run =
      run_receiver({"--verify", "--wait", "10", "--host", "127.0.0.2", "--host", "127.0.0.3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has_line(run, "127.0.0.2: producer address: \"left\"\n")) << run.err;
  EXPECT_TRUE(has_line(run, "127.0.0.3: producer address: \"right\"\n")) << run.err;
  EXPECT_TRUE(has_line(run, "127.0.0.2: received 200 blocks")) << run.err;
  EXPECT_TRUE(has_line(run, "127.0.0.3: received 300 blocks")) << run.err;
  EXPECT_EQ(count_of(run.err, ": verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt\n"), 2)
      << run.err;
  EXPECT_TRUE(has_line(run, "500 blocks from 2 producers, ")) << run.err;
  EXPECT_EQ(left->run("accepted", 10s), 200);
  EXPECT_EQ(right->run("accepted", 10s), 300);
}

// Ctrl-C reaches every producer's thread: each session ends with its own bye.
TEST(ReceiverFanIn, InterruptEndsEverySessionWithABye) {
  Plan plan = in_order(100000);
  plan.close_at_end = false;
  plan.pause = 2ms;
  auto left = start_producer(plan, "left", "127.0.0.2");
  auto right = start_producer(plan, "right", "127.0.0.3");
  const auto run = run_receiver(
      {"--verify", "--wait", "10", "--host", "127.0.0.2", "--host", "127.0.0.3"}, 30s, 3500ms);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_of(run.err, "; ended by a bye after an interrupt"), 2) << run.err;
  EXPECT_EQ(count_of(run.err, ": verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt\n"), 2)
      << run.err;
  EXPECT_NE(run.err.find("; all passed\n"), std::string::npos) << run.err;
  for (auto *producer : {left.get(), right.get()}) {
    const auto accepted = producer->run("accepted", 20s);
    ASSERT_TRUE(accepted.has_value()) << "a producer was not stopped by its bye";
    EXPECT_LT(*accepted, 100000);
  }
}

}  // namespace
}  // namespace mirvo::test
