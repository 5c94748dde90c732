// A three-server JetStream cluster on the bed, a host that streams stamped
// runs into it through the sink, and a host that reads them back with
// mirvo-consume: a server killed, the sink's host cut off, the consumer
// killed; what the consumer writes is every block of every run exactly once,
// at its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_stamp.h"
#include "nats_cluster.h"
#include "temp_file.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

// Hosts 1 to 3 of the bed run the servers, so cutting off the sink's host takes no server away
// from the cluster.
constexpr int kSinkHost = 4, kConsumerHost = 5;
constexpr std::size_t kBlockSize = tools::kStampedPayloadSize;
// Given to the driver and expected again in the file names: run 1 is read back from daq-1-1.dat.
const std::string kProducer = "daq-1";

// Runs a program of this build in a host's namespace.
std::unique_ptr<HostProcess> run_on(const Testbed &bed, int host, std::vector<std::string> args) {
  // The guard lives until this function returns, so the process is created while the caller is
  // inside the host's namespace. Null means the namespace could not be entered.
  Testbed::Inside in(bed, host);
  if (!in.ok()) return nullptr;
  return std::make_unique<HostProcess>([args] {
    std::vector<char *> argv;
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails; the message lands in the child's error output, which the
    // tests print on failure.
    std::perror(argv[0]);
    return 127;
  });
}

// Puts a comma before each URL but the first, giving the single argument that --servers takes; an
// empty list gives an empty string.
std::string joined(const std::vector<std::string> &urls) {
  std::string text;
  for (const auto &url : urls) text += (text.empty() ? "" : ",") + url;
  return text;
}

// Empty when the file holds blocks 0..blocks-1 of a run, each once and in
// place; otherwise what is wrong, in the stamps' terms.
std::string check_run_file(const std::string &path, std::size_t blocks) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return path + ": missing";
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Checked before the loop, which indexes the data by block and would otherwise run past the end
  // of a short file.
  if (data.size() != blocks * kBlockSize)
    return path + ": " + std::to_string(data.size()) + " bytes, expected " +
           std::to_string(blocks) + " blocks of " + std::to_string(kBlockSize);
  for (std::size_t index = 0; index < blocks; ++index) {
    const auto check = tools::check_block(
        reinterpret_cast<const unsigned char *>(data.data() + index * kBlockSize));
    // With the size right, a repeated block must displace another, so comparing sequence with
    // index finds gaps and repeats alike: 0, 1, 1, 3 fails at index 2. A broken stamp's sequence
    // is not reported, as it means nothing.
    if (!check.intact || check.sequence != index)
      return path + ": block " + std::to_string(index) + " holds " +
             (check.intact ? "sequence " + std::to_string(check.sequence) : "a broken stamp");
  }
  return {};
}

class JetStreamCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    bed_ = Testbed::create(5, &why, &skip);
    // A null result with skip set skips the test; a null result without it is a failure. The same
    // holds for the cluster below.
    if (!bed_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(bed_) << why;
    cluster_ = NatsCluster::start(*bed_, {1, 2, 3}, &why, &skip);
    if (!cluster_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(cluster_) << why;
    out_dir_ = temp_directory() + "/mirvo-consumed-XXXXXX";
    // mkdtemp replaces the six X in place, so out_dir_ names the real directory from here on.
    ASSERT_NE(::mkdtemp(out_dir_.data()), nullptr);
  }

  void TearDown() override {
    // gtest calls this after a skipped or failed SetUp too, when out_dir_ may still be empty.
    if (!out_dir_.empty()) std::filesystem::remove_all(out_dir_);
  }

  std::unique_ptr<HostProcess> drive(int runs, int blocks, int pause_us, bool discard_old = false) {
    std::vector<std::string> args{SINK_DRIVER,
                                  joined(cluster_->urls()),
                                  "3",
                                  kProducer,
                                  std::to_string(runs),
                                  std::to_string(blocks),
                                  std::to_string(pause_us)};
    if (discard_old) args.emplace_back("discard-old");
    return run_on(*bed_, kSinkHost, args);
  }

  std::unique_ptr<HostProcess> consume(const std::string &durable, double idle_s = 10,
                                       std::string servers = {}, bool from_start = true) {
    std::vector<std::string> args{MIRVO_CONSUME,
                                  "--servers",
                                  servers.empty() ? joined(cluster_->urls()) : servers,
                                  "--durable",
                                  durable,
                                  "--verify",
                                  "--idle",
                                  std::to_string(idle_s),
                                  "--out",
                                  out_dir_ + "/%p-%r.dat"};
    if (from_start) args.push_back("--from-start");
    return run_on(*bed_, kConsumerHost, args);
  }

  std::string run_path(int run) const {
    return out_dir_ + "/" + kProducer + "-" + std::to_string(run) + ".dat";
  }

  // Waits for the driver to end well, and for a consumer to read every run
  // whole into its files.
  void expect_driver_and_consumer_agree(HostProcess &driver, int runs, int blocks) {
    // The driver must have ended before the reader starts, so that the reader finds every run
    // complete. A failed ASSERT here leaves only this helper, not the calling test, which is why
    // callers make it their last step.
    ASSERT_EQ(driver.wait_exit(120s), 0) << driver.out() << driver.err();
    EXPECT_NE(driver.out().find("pending 0"), std::string::npos) << driver.out();
    auto reader = consume("reader");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->wait_exit(90s), 0) << reader->err();
    // Runs count from 1, while the blocks within a run count from 0.
    for (int run = 1; run <= runs; ++run)
      EXPECT_EQ(check_run_file(run_path(run), static_cast<std::size_t>(blocks)), "");
    EXPECT_NE(reader->err().find("all verified"), std::string::npos) << reader->err();
    EXPECT_EQ(reader->err().find("duplicate"), std::string::npos) << reader->err();
  }

  // Members are destroyed in reverse order, so the cluster goes before the bed it runs on.
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<NatsCluster> cluster_;
  std::string out_dir_;
};

TEST_F(JetStreamCluster, StreamLeaderKilledMidStreamAndRestarted) {
  constexpr int runs = 4, blocks = 600;
  auto driver = drive(runs, blocks, 2000);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->wait_for_out("run 2 started", 60s)) << driver->out() << driver->err();
  int leader = -1;
  // A negative answer is asked again for up to 10 s; the lambda leaves the index it found in
  // leader for the kill and the restart.
  ASSERT_TRUE(eventually([&] { return (leader = cluster_->stream_leader("MIRVO")) >= 0; }, 10s));
  ASSERT_TRUE(cluster_->kill(static_cast<std::size_t>(leader)));
  // Two of three servers are still a majority, so the cluster can go on while the old leader is
  // down.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(cluster_->restart(static_cast<std::size_t>(leader)))
      << cluster_->log(static_cast<std::size_t>(leader));
  expect_driver_and_consumer_agree(*driver, runs, blocks);
}

TEST_F(JetStreamCluster, SinkCutOffFromTheClusterHoldsTheProducerBack) {
  constexpr int runs = 2, blocks = 3000;
  auto driver = drive(runs, blocks, 1000);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->wait_for_out("run 1 started", 60s)) << driver->out() << driver->err();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(bed_->partition(kSinkHost));
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(bed_->heal(kSinkHost));
  // The cause follows where the stream gave one (not yet created, say).
  EXPECT_NE(driver->out().find("held back: JetStream: 256 publishes unacknowledged"),
            std::string::npos)
      << driver->out() << driver->err();
  expect_driver_and_consumer_agree(*driver, runs, blocks);
}

// A consumer that the stream passes over some blocks for (seen after a
// stream leader was killed) reads them again and ends with the runs whole.
TEST_F(JetStreamCluster, BlocksTheConsumerPassedOverAreReadAgain) {
  constexpr int blocks = 300;
  auto driver = drive(1, blocks, 0);
  ASSERT_TRUE(driver);
  ASSERT_EQ(driver->wait_exit(120s), 0) << driver->out() << driver->err();
  // The run's start, its blocks and its end.
  auto skipper = run_on(
      *bed_, kConsumerHost,
      {SKIP_DRIVER, joined(cluster_->urls()), "reader", std::to_string(blocks + 2), "100", "120"});
  ASSERT_TRUE(skipper);
  ASSERT_EQ(skipper->wait_exit(60s), 0) << skipper->out() << skipper->err();
  auto reader = consume("reader");
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->wait_exit(90s), 0) << reader->err();
  EXPECT_EQ(check_run_file(run_path(1), blocks), "");
  EXPECT_NE(reader->err().find("20 blocks read in a second pass"), std::string::npos)
      << reader->err();
  EXPECT_NE(reader->err().find("all verified"), std::string::npos) << reader->err();
  EXPECT_EQ(reader->err().find("duplicate"), std::string::npos) << reader->err();
}

// A repeat is told by its stream sequence, not by how often the stream
// delivered it: here every message comes a second time (a reader took them
// and acknowledged none), and block 100 has a second copy in the stream.
TEST_F(JetStreamCluster, SecondCopyDeliveredAgainIsADuplicateNotARedelivery) {
  constexpr int blocks = 300;
  auto driver = drive(1, blocks, 0);
  ASSERT_TRUE(driver);
  ASSERT_EQ(driver->wait_exit(120s), 0) << driver->out() << driver->err();
  // Sequence 1 is the run's start, 2 + i its block i.
  auto copier = run_on(*bed_, kSinkHost, {STREAM_TOOL, "copy", joined(cluster_->urls()), "102"});
  ASSERT_TRUE(copier);
  ASSERT_EQ(copier->wait_exit(60s), 0) << copier->out() << copier->err();
  auto taker = run_on(
      *bed_, kConsumerHost,
      {SKIP_DRIVER, joined(cluster_->urls()), "reader", std::to_string(blocks + 3), "0", "0"});
  ASSERT_TRUE(taker);
  ASSERT_EQ(taker->wait_exit(60s), 0) << taker->out() << taker->err();
  auto reader = consume("reader");
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->wait_exit(90s), 1) << reader->err();
  EXPECT_EQ(check_run_file(run_path(1), blocks), "");
  EXPECT_NE(reader->err().find("daq-1 run 1: 300 blocks, whole, 1 duplicate;"), std::string::npos)
      << reader->err();
  EXPECT_EQ(reader->err().find("redeliver"), std::string::npos) << reader->err();
}

// A durable consumer SIGKILLed part-way and started again with the same
// arguments, made with --from-start or to start at the next message: it
// binds to the durable as it was made and ends with every run whole.
class ConsumerKilledMidRead : public JetStreamCluster,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(ConsumerKilledMidRead, GoesOnWithTheSameArgumentsWithoutGapOrRepeat) {
  const bool from_start = GetParam();
  constexpr int runs = 2, blocks = 3000;
  auto driver = drive(runs, blocks, from_start ? 0 : 1000);
  ASSERT_TRUE(driver);
  std::unique_ptr<HostProcess> first;
  if (from_start) {
    ASSERT_EQ(driver->wait_exit(120s), 0) << driver->out() << driver->err();
  } else {
    // Made while run 1 streams: it starts at the next message published.
    ASSERT_TRUE(driver->wait_for_out("run 1 started", 60s)) << driver->out() << driver->err();
    ASSERT_TRUE(eventually([&] { return cluster_->stream_leader("MIRVO") >= 0; }, 10s));
  }
  first = consume("resumer", 30, {}, from_start);
  ASSERT_TRUE(first);
  // Killed while it is part-way through the first run.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(run_path(1), error);
        return !error && size >= 2000 * kBlockSize;
      },
      60s))
      << first->err();
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(10s).has_value());
  EXPECT_NE(check_run_file(run_path(2), blocks), "") << "the first reader was not cut short";
  ASSERT_EQ(driver->wait_exit(120s), 0) << driver->out() << driver->err();

  auto second = consume("resumer", 10, {}, from_start);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->wait_exit(90s), 0) << second->err();
  for (int run = 1; run <= runs; ++run)
    EXPECT_EQ(check_run_file(run_path(run), static_cast<std::size_t>(blocks)), "");
  EXPECT_NE(second->err().find("durable resumer goes on where it was"), std::string::npos)
      << second->err();
  for (int run = 1; run <= runs; ++run)
    EXPECT_NE(second->err().find("daq-1 run " + std::to_string(run) + ": 3000 blocks, whole"),
              std::string::npos)
        << second->err();
  EXPECT_NE(second->err().find("all verified"), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("duplicate"), std::string::npos) << second->err();
}

INSTANTIATE_TEST_SUITE_P(Durable, ConsumerKilledMidRead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                           return row.param ? "FromStart" : "FromTheNextMessage";
                         });

// A stream whose byte limit discarded its oldest messages: run 1 entirely,
// run 2's start and head. The reading says so, exits 1, and writes run 2's
// blocks that remain, in order, with no block of zeros for the missing.
TEST_F(JetStreamCluster, DiscardedHeadIsReportedNotWholeWithoutZeroBlocks) {
  constexpr int blocks = 1500;
  // About 1000 messages of 16 KiB.
  auto maker =
      run_on(*bed_, kSinkHost, {STREAM_TOOL, "make", joined(cluster_->urls()), "3", "16777216"});
  ASSERT_TRUE(maker);
  ASSERT_EQ(maker->wait_exit(60s), 0) << maker->out() << maker->err();
  // A rolling window: the sink keeps the stream's policy instead of
  // holding the producer back at the limit.
  auto driver = drive(2, blocks, 0, true);
  ASSERT_TRUE(driver);
  ASSERT_EQ(driver->wait_exit(120s), 0) << driver->out() << driver->err();
  auto reader = consume("reader");
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->wait_exit(90s), 1) << reader->err();
  const std::string err = reader->err();
  EXPECT_NE(err.find("daq-1 run 1: discarded by the stream's limits before this reading"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("discarded by the stream's limits before this reading"), std::string::npos)
      << err;
  EXPECT_NE(err.find("daq-1 run 2: "), std::string::npos) << err;
  EXPECT_EQ(err.find("run 2: 1500 blocks, whole"), std::string::npos) << err;
  EXPECT_NE(err.find("verification FAILED"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(run_path(2))) << "a gapped run left at its positions";
  // The blocks that came, each once, in order, and none of zeros.
  std::ifstream file(run_path(2) + ".partial", std::ios::binary);
  ASSERT_TRUE(file) << err;
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(data.size() % kBlockSize, 0u);
  ASSERT_GT(data.size(), 0u) << err;
  std::optional<uint64_t> previous;
  for (std::size_t at = 0; at < data.size(); at += kBlockSize) {
    const auto check =
        tools::check_block(reinterpret_cast<const unsigned char *>(data.data() + at));
    ASSERT_TRUE(check.intact) << "block " << at / kBlockSize << " of the partial file is broken";
    if (previous) {
      EXPECT_EQ(check.sequence, *previous + 1) << "at block " << at / kBlockSize;
    }
    previous = check.sequence;
  }
  EXPECT_EQ(*previous, static_cast<uint64_t>(blocks - 1));
}

// One server of the cluster killed for 10 s while the consumer reads: the
// consumer's own server (it reconnects elsewhere) or the stream's leader.
enum class Killed { consumers_server, stream_leader };

class ServerKilledMidRead : public JetStreamCluster,
                            public ::testing::WithParamInterface<Killed> {};

TEST_P(ServerKilledMidRead, NoCrashNoFalseDuplicate) {
  constexpr int runs = 2, blocks = 3000;
  auto driver = drive(runs, blocks, 3000);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->wait_for_out("run 1 started", 60s)) << driver->out() << driver->err();
  ASSERT_TRUE(eventually([&] { return cluster_->stream_leader("MIRVO") >= 0; }, 10s));
  // Connected to node 0 only at first; the cluster tells it the others.
  auto reader = consume("reader", 20, cluster_->url(0));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(run_path(1), error);
        return !error && size >= 500 * kBlockSize;
      },
      60s))
      << reader->err() << driver->out();
  int node = 0;
  if (GetParam() == Killed::stream_leader) {
    ASSERT_TRUE(eventually([&] { return (node = cluster_->stream_leader("MIRVO")) >= 0; }, 10s));
  }
  ASSERT_TRUE(cluster_->kill(static_cast<std::size_t>(node)));
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(cluster_->restart(static_cast<std::size_t>(node)))
      << cluster_->log(static_cast<std::size_t>(node));
  ASSERT_EQ(driver->wait_exit(120s), 0) << driver->out() << driver->err();
  ASSERT_EQ(reader->wait_exit(120s), 0) << reader->err();
  for (int run = 1; run <= runs; ++run)
    EXPECT_EQ(check_run_file(run_path(run), static_cast<std::size_t>(blocks)), "");
  EXPECT_NE(reader->err().find("all verified"), std::string::npos) << reader->err();
  EXPECT_EQ(reader->err().find("duplicate"), std::string::npos) << reader->err();
}

INSTANTIATE_TEST_SUITE_P(Kill, ServerKilledMidRead,
                         ::testing::Values(Killed::consumers_server, Killed::stream_leader),
                         [](const ::testing::TestParamInfo<Killed> &row) {
                           return row.param == Killed::consumers_server ? "ConsumersServer"
                                                                        : "StreamLeader";
                         });

}  // namespace
}  // namespace mirvo::test
