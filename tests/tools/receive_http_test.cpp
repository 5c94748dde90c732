// mirvo-receive --http: the fan-in's producers on the status page and in the
// metrics while it drains them, and a listener it cannot have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <httplib.h>

#include "block_stamp.h"
#include "host_process.h"
#include "library_producer.h"
#include "receiver_run.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

constexpr const char *kHttp = "127.0.0.1:9464";

HostProcess receiver(const std::vector<std::string> &args) {
  return HostProcess([args] {
    std::vector<char *> argv{const_cast<char *>(MIRVO_RECEIVE_PROGRAM)};
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(MIRVO_RECEIVE_PROGRAM, argv.data());
    return 127;
  });
}

std::string fetch(const char *path) {
  httplib::Client client("127.0.0.1", 9464);
  client.set_connection_timeout(std::chrono::seconds(2));
  const auto response = client.Get(path);
  return response && response->status == 200 ? response->body : "";
}

TEST(ReceiverHttp, EveryProducerOfAFanInStreamsOnThePageAndInTheMetrics) {
  Plan plan = in_order(150);
  plan.pause = 20ms;  // about 3 s of streaming to look at
  const auto first = start_producer(plan, "first", "127.0.0.2");
  const auto second = start_producer(plan, "second", "127.0.0.3");
  HostProcess run = receiver({"--verify", "--wait", "10", "--timeout", "10", "--host", "127.0.0.2",
                              "--host", "127.0.0.3", "--http", kHttp});
  std::string status;
  EXPECT_TRUE(eventually(
      [&] {
        status = fetch("/status.json");
        return count_of(status, "\"state\":\"streaming\",\"up\":true") == 2 &&
               status.find("\"blocks\":0,") == std::string::npos;
      },
      10s))
      << status;
  EXPECT_NE(status.find("\"service\":\"mirvo-receive\""), std::string::npos) << status;
  const std::string metrics = fetch("/metrics");
  for (const char *sample : {"mirvo_blocks_received_total{producer=\"127.0.0.2\"} ",
                             "mirvo_blocks_received_total{producer=\"127.0.0.3\"} ",
                             "mirvo_producer_up{producer=\"127.0.0.3\"} 1\n"})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << " not in:\n" << metrics;
  EXPECT_NE(fetch("/").find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(run.wait_exit(30s), 0) << run.err();
  EXPECT_EQ(first->run("accepted", 20s), 150);
  EXPECT_EQ(second->run("accepted", 20s), 150);
}

// The count in the metrics, -1 before the producer's first block.
long long blocks_received(const std::string &producer) {
  const std::string metrics = fetch("/metrics");
  const std::string sample = "mirvo_blocks_received_total{producer=\"" + producer + "\"} ";
  const auto at = metrics.find(sample);
  return at == std::string::npos ? -1 : std::atoll(metrics.c_str() + at + sample.size());
}

long long file_size(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A paced producer: each block must be in the --out file, whole, once the
// receiver counts it, not when the next block pushes it out of a buffer.
TEST(ReceiverHttp, OutFileHoldsEachPacedBlockWholeWhenItIsCounted) {
  constexpr long long kBlocks = 5;
  const long long payload = static_cast<long long>(wire::kPayloadSize);
  const std::string out =
      ::testing::TempDir() + "mirvo-receive-paced-" + std::to_string(::getpid());
  std::remove(out.c_str());
  Plan plan = in_order(kBlocks);
  plan.pause = 200ms;  // 5 blocks a second
  const auto producer = start_producer(plan, "paced", "127.0.0.4");
  HostProcess run = receiver({"--verify", "--wait", "10", "--timeout", "10", "--host", "127.0.0.4",
                              "--out", out, "--http", kHttp});
  for (long long block = 1; block <= kBlocks; ++block) {
    long long counted = -1;
    ASSERT_TRUE(eventually([&] { return (counted = blocks_received("127.0.0.4")) >= block; }, 10s))
        << "the receiver counted " << counted << " blocks, expected " << block << "\n"
        << run.err();
    const long long size = file_size(out);
    EXPECT_TRUE(size >= counted * payload && size % payload == 0)
        << "after block " << counted << " the file holds " << size << " bytes, expected "
        << counted * payload << " (" << counted << " whole blocks of " << payload << ")";
    block = counted;
  }
  EXPECT_EQ(run.wait_exit(30s), 0) << run.err();
  EXPECT_EQ(producer->run("accepted", 20s), kBlocks);
  std::ifstream file(out, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
  ASSERT_EQ(static_cast<long long>(bytes.size()), kBlocks * payload);
  for (std::size_t at = 0, sequence = 0; at < bytes.size(); at += wire::kPayloadSize, ++sequence) {
    const auto stamp = tools::check_block(bytes.data() + at);
    EXPECT_TRUE(stamp.intact && stamp.sequence == sequence)
        << "payload " << sequence << " in " << out << ": sequence " << stamp.sequence
        << (stamp.intact ? "" : ", damaged");
  }
  std::remove(out.c_str());
}

TEST(ReceiverHttp, ATakenPortEndsTheRunBeforeItConnects) {
  HostProcess holder = receiver({"--host", "127.0.0.9", "--wait", "20", "--http", kHttp});
  ASSERT_TRUE(eventually([] { return !fetch("/status.json").empty(); }, 10s)) << holder.err();
  const ReceiverRun run = run_receiver({"--host", "127.0.0.9", "--http", kHttp}, 10s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "mirvo-receive: cannot listen for HTTP on 127.0.0.1:9464: Address already in use\n");
}

TEST(ReceiverHttp, AnAddressThatIsNotOneIsAUsageError) {
  for (const char *address : {"localhost:9464", "127.0.0.1", "127.0.0.1:0"}) {
    const ReceiverRun run = run_receiver({"--http", address}, 10s);
    EXPECT_EQ(run.status, 2) << address << ": " << run.err;
    EXPECT_NE(run.err.find("mirvo-receive: --http \"" + std::string(address) + "\": needs"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace mirvo::test
