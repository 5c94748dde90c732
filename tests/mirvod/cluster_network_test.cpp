// mirvod publishing four producers' runs into a three-server JetStream
// cluster (R3), and a consumer reading them back: the stream leader killed,
// mirvod cut off from the whole cluster, mirvod killed with messages in
// flight. Every run that ended with end-of-data reaches the consumer whole,
// each block once, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "block_stamp.h"
#include "library_producer.h"
#include "nats_cluster.h"
#include "service_process.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

using store::EndReason;

constexpr int kService = 4, kFirstProducer = 5, kLastProducer = 8, kConsumer = 9;
constexpr std::size_t kBlockSize = tools::kStampedPayloadSize;
// The producer library's time-out for one data message (125 fifths of a
// second): a producer held back longer than this ends its session.
constexpr auto kProducerWriteTimeout = std::chrono::seconds(25);
using Clock = std::chrono::steady_clock;

std::string name_of(int host) { return "p" + std::to_string(host); }

std::string joined(const std::vector<std::string> &urls, const char *between) {
  std::string text;
  for (const auto &url : urls) text += (text.empty() ? "" : between) + url;
  return text;
}

// Empty when the file holds the stamped blocks 0..blocks-1, each once and
// in place (and, unless `exact`, maybe more after them); otherwise what is wrong.
std::string check_run_file(const std::filesystem::path &path, std::uint64_t blocks,
                           bool exact = true) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return path.string() + ": missing";
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (exact ? data.size() != blocks * kBlockSize : data.size() < blocks * kBlockSize)
    return path.string() + ": " + std::to_string(data.size() / kBlockSize) + " blocks, expected " +
           std::to_string(blocks);
  for (std::uint64_t index = 0; index < blocks; ++index) {
    const auto check = tools::check_block(
        reinterpret_cast<const unsigned char *>(data.data() + index * kBlockSize));
    if (!check.intact || check.sequence != index)
      return path.string() + ": block " + std::to_string(index) + " holds " +
             (check.intact ? "sequence " + std::to_string(check.sequence) : "a broken stamp");
  }
  return {};
}

class MirvodIntoCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    bed_ = Testbed::create(kConsumer, &why, &skip);
    if (!bed_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(bed_) << why;
    cluster_ = NatsCluster::start(*bed_, {1, 2, 3}, &why, &skip);
    if (!cluster_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(cluster_) << why;
    std::vector<ProducerEntry> entries;
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      entries.push_back({name_of(host), Testbed::address(host), true, 30});
    std::string quoted;
    for (const auto &url : cluster_->urls())
      quoted += (quoted.empty() ? "\"" : ", \"") + url + "\"";
    write_file(config_, service_config(data_, entries,
                                       "sync = \"none\"\nhttp = \"\"\n[nats]\nservers = [" +
                                           quoted + "]\nreplicas = 3\nlocal = false\n"));
  }

  void start_service() {
    Testbed::Inside in(*bed_, kService);
    ASSERT_TRUE(in.ok());
    service_ = std::make_unique<ServiceProcess>(config_);
  }

  // One session of `blocks` stamped blocks from each producer host.
  void start_producers(std::uint64_t blocks, Millis pause) {
    for (int host = kFirstProducer; host <= kLastProducer; ++host) {
      producers_[host].reset();  // the last one holds the ports until it ends
      Testbed::Inside in(*bed_, host);
      ASSERT_TRUE(in.ok());
      Plan plan = in_order(blocks);
      plan.pause = pause;
      producers_[host] = start_producer(plan, "bed-producer");
      ASSERT_TRUE(producers_[host]);
    }
  }

  // Waits until each producer's library took every block and mirvod
  // recorded a run of them that ended with end-of-data.
  void expect_runs_end(std::uint64_t blocks) {
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      EXPECT_EQ(producers_[host]->run("accepted", 120s), static_cast<int>(blocks))
          << name_of(host) << "\n"
          << service_->log();
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto &run : catalog(data_, name_of(host)))
              if (run.end_reason == EndReason::end_of_data && run.blocks == blocks) return true;
            return false;
          },
          60s))
          << name_of(host) << "\n"
          << service_->log();
  }

  // Reads the whole stream back; every end-of-data run of the catalog is in
  // it whole, and nothing came twice.
  void expect_consumer_sees_every_ended_run() {
    std::unique_ptr<HostProcess> reader;
    {
      Testbed::Inside in(*bed_, kConsumer);
      ASSERT_TRUE(in.ok());
      const std::vector<std::string> args = {MIRVO_CONSUME,
                                             "--servers",
                                             joined(cluster_->urls(), ","),
                                             "--durable",
                                             "reader",
                                             "--from-start",
                                             "--idle",
                                             "10",
                                             "--out",
                                             (out_.path() / "%p-%r.dat").string()};
      reader = std::make_unique<HostProcess>([args] {
        std::vector<char *> argv;
        for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::perror(argv[0]);
        return 127;
      });
    }
    // A run that a killed service left without its end in the stream is not
    // whole there, and the reader says so with its exit status.
    const std::vector<store::RunRecord> runs = catalog(data_);
    const bool all_ended = std::all_of(runs.begin(), runs.end(), [](const store::RunRecord &run) {
      return run.end_reason == EndReason::end_of_data;
    });
    ASSERT_EQ(reader->wait_exit(120s), all_ended ? 0 : 1) << reader->err();
    EXPECT_EQ(reader->err().find("duplicate"), std::string::npos) << reader->err();
    int ended = 0;
    for (const store::RunRecord &run : runs) {
      if (run.end_reason != EndReason::end_of_data) continue;
      ++ended;
      EXPECT_EQ(
          check_run_file(out_.path() / (run.producer + "-" + std::to_string(run.run) + ".dat"),
                         run.blocks),
          "")
          << reader->err();
    }
    EXPECT_GE(ended, kLastProducer - kFirstProducer + 1);
  }

  void stop_service() {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait_exit(30s), 0) << service_->log();
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<NatsCluster> cluster_;
  TempDir dir_, out_;
  std::filesystem::path data_ = dir_.path() / "data", config_ = dir_.path() / "mirvod.toml";
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ScriptedHost> producers_[kLastProducer + 1];
};

TEST_F(MirvodIntoCluster, StreamLeaderKilledMidStreamAndRestarted) {
  start_service();
  start_producers(4000, 1ms);
  ASSERT_TRUE(service_->wait_for_log("run 1 started", 30s)) << service_->log();
  std::this_thread::sleep_for(1s);
  int leader = -1;
  ASSERT_TRUE(eventually([&] { return (leader = cluster_->stream_leader("MIRVO")) >= 0; }, 10s));
  ASSERT_TRUE(cluster_->kill(static_cast<std::size_t>(leader)));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(cluster_->restart(static_cast<std::size_t>(leader)))
      << cluster_->log(static_cast<std::size_t>(leader));
  expect_runs_end(4000);
  stop_service();
  expect_consumer_sees_every_ended_run();
}

TEST_F(MirvodIntoCluster, CutOffFromTheWholeClusterHoldsTheProducersBack) {
  start_service();
  start_producers(6000, 1ms);
  ASSERT_TRUE(service_->wait_for_log("run 1 started", 30s)) << service_->log();
  std::this_thread::sleep_for(1s);
  // mirvod loses every server for 10 s while the servers keep one another:
  // the cluster keeps its leaders, so what the producers wait after the heal
  // is mirvod's reconnection, not an election. The whole hold has to end
  // within the producers' write time-out, or they give up.
  std::vector<int> servers;
  for (std::size_t node = 0; node < cluster_->size(); ++node)
    servers.push_back(cluster_->host(node));
  ASSERT_TRUE(bed_->cut(kService, servers));
  const auto cut_at = Clock::now();
  EXPECT_TRUE(service_->wait_for_log(
      "256 publishes unacknowledged; holding the producer back, retrying every second", 10s))
      << service_->log();
  // Three unanswered pings a second apart.
  EXPECT_TRUE(service_->wait_for_log("JetStream: disconnected", 10s)) << service_->log();
  std::this_thread::sleep_until(cut_at + 10s);
  ASSERT_TRUE(bed_->heal(kService));
  const auto seconds_since = [](Clock::time_point from) {
    return std::to_string(std::chrono::duration<double>(Clock::now() - from).count());
  };
  const auto left =
      std::chrono::duration_cast<Millis>(kProducerWriteTimeout - (Clock::now() - cut_at));
  EXPECT_TRUE(service_->wait_for_log("storing again after", left))
      << "mirvod stored nothing for " << seconds_since(cut_at)
      << " s after the cut, longer than the producers' write time-out; stream leader: node "
      << cluster_->stream_leader("MIRVO") << "\n"
      << service_->log();
  expect_runs_end(6000);
  stop_service();
  expect_consumer_sees_every_ended_run();
}

TEST_F(MirvodIntoCluster, KilledWithMessagesPendingAndRestarted) {
  start_service();
  start_producers(500, 0ms);
  expect_runs_end(500);
  start_producers(100000, 1ms);
  for (int host = kFirstProducer; host <= kLastProducer; ++host)
    ASSERT_TRUE(service_->wait_for_log(name_of(host) + ": run 2 started", 30s)) << service_->log();
  std::this_thread::sleep_for(1s);
  // Cut off, every window fills: killed with max_pending unacknowledged.
  for (std::size_t node = 0; node < cluster_->size(); ++node)
    ASSERT_TRUE(bed_->partition(cluster_->host(node)));
  ASSERT_TRUE(service_->wait_for_log("holding the producer back", 10s)) << service_->log();
  service_->signal(SIGKILL);
  ASSERT_TRUE(service_->wait_exit(10s).has_value());
  for (int host = kFirstProducer; host <= kLastProducer; ++host) producers_[host].reset();
  for (std::size_t node = 0; node < cluster_->size(); ++node)
    ASSERT_TRUE(bed_->heal(cluster_->host(node)));
  start_service();
  EXPECT_TRUE(service_->wait_for_log("closed as interrupted", 10s)) << service_->log();
  start_producers(500, 0ms);
  expect_runs_end(500);
  stop_service();
  expect_consumer_sees_every_ended_run();
  // Without run files, the interrupted run counts what the stream acknowledged:
  // something, and every block of it is in the stream.
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    const auto runs = catalog(data_, name_of(host));
    ASSERT_GE(runs.size(), 2u);
    const store::RunRecord &killed = runs[1];
    EXPECT_EQ(killed.end_reason, EndReason::interrupted) << name_of(host);
    EXPECT_GT(killed.blocks, 0u) << name_of(host) << " run 2 recovered with no blocks";
    EXPECT_EQ(killed.bytes, killed.blocks * kBlockSize);
    EXPECT_EQ(check_run_file(out_.path() / (name_of(host) + "-2.dat"), killed.blocks, false), "");
  }
}

}  // namespace
}  // namespace mirvo::test
