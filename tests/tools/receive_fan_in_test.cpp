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
#include "mirvotransfer.h"
#include "receiver_run.h"

namespace mirvo::test {
namespace {

constexpr std::uint64_t kBlocks = 40;

// Serves CMD_INIT and CMD_READ, streams `blocks` stamped blocks and then the
// end-of-data message; with `cut`, closes that many bytes into block `blocks`
// instead.
FakeProducer::Script stamped_stream(std::uint64_t blocks, std::optional<std::size_t> cut = {}) {
  return [blocks, cut](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    for (std::uint64_t i = 0; i < blocks; ++i)
      if (!send_bytes(fd, stamped_message(i))) return;
    if (cut) {
      const Bytes message = stamped_message(blocks);
      send_bytes(fd, Bytes(message.begin(), message.begin() + static_cast<long>(*cut)));
      return;
    }
    send_bytes(fd, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  };
}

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
  for (std::size_t at = 0; at + MIRVO_PAYLOAD_SIZE <= bytes.size(); at += MIRVO_PAYLOAD_SIZE) {
    const auto stamp = tools::check_block(bytes.data() + at);
    if (!stamp.intact || stamp.sequence != sequence) break;
    ++sequence;
  }
  return bytes.size() == sequence * MIRVO_PAYLOAD_SIZE ? sequence : 0;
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
        3001, host == bad ? stamped_stream(kBlocks / 2, 5000) : stamped_stream(kBlocks),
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
    producers.push_back(std::make_unique<FakeProducer>(3001, stamped_stream(kBlocks), host));
    args.insert(args.end(), {"--host", host});
  }
  const auto run = run_receiver(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("mirvo-receive: 80 blocks from 2 producers, "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; all passed\n"), std::string::npos) << run.err;
  EXPECT_TRUE(has_line(run, "127.0.0.2: verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt"));
}

}  // namespace
}  // namespace mirvo::test
