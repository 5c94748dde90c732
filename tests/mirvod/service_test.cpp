// mirvod on loopback: a crash and the recovery after it, stop and reload
// signals, and a disk that fills up. Producers listen on 127.0.0.x.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "block_stamp.h"
#include "hdf5_file_reader.h"
#include "http_get.h"
#include "library_producer.h"
#include "mirvotransfer.h"
#include "peer.h"
#include "run_files.h"
#include "scripted_producer.h"
#include "service_process.h"
#include "stamped_stream.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using store::EndReason;

std::uint64_t blocks_on_disk(const std::filesystem::path &data, const std::string &producer,
                             std::uint64_t run) {
  return read_run(data, producer, run).blocks;
}

// The columns of a table with one space between them.
std::string single_spaced(const std::string &text) {
  std::string result;
  for (const char c : text)
    if (c != ' ' || result.empty() || result.back() != ' ') result += c;
  return result;
}

// A producer streaming `plan` from 127.0.0.<host>.
std::unique_ptr<ScriptedHost> producer_at(int host, Plan plan) {
  static std::string addresses[256];
  addresses[host] = "127.0.0." + std::to_string(host);
  return start_producer(plan, "test-producer", addresses[host].c_str());
}

// A producer streaming `count` blocks, `pause` apart, from 127.0.0.<host>.
std::unique_ptr<ScriptedHost> producer_at(int host, std::uint64_t count, Millis pause = 0ms) {
  Plan plan = in_order(count);
  plan.pause = pause;
  return producer_at(host, plan);
}

// The runs of one producer in the catalog.
std::vector<store::RunRecord> runs_of(const std::filesystem::path &data, const std::string &name) {
  return catalog(data, name);
}

// Every run's files hold whole blocks, stamped 0, 1, ... in order, as many
// as its catalog row says.
void expect_files_match_catalog(const std::filesystem::path &data) {
  for (const store::RunRecord &run : catalog(data)) {
    const RunContents contents = read_run(data, run.producer, run.run);
    SCOPED_TRACE(run.producer + " run " + std::to_string(run.run));
    EXPECT_TRUE(contents.whole) << contents.problem;
    EXPECT_TRUE(contents.in_order) << contents.problem;
    EXPECT_EQ(contents.first, 0u);
    EXPECT_EQ(contents.blocks, run.blocks);
    EXPECT_EQ(run.bytes, run.blocks * 16372);
    EXPECT_TRUE(run.end_reason.has_value());
  }
}

TEST(MirvodCrash, KilledMidRunTheRunIsClosedAsInterruptedWithTheBlocksOnDisk) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}));
  {
    auto producer = producer_at(1, 1000000, 1ms);
    ServiceProcess service(config);
    ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();
    ASSERT_TRUE(eventually([&] { return blocks_on_disk(data, "daq-1", 1) >= 300; }, 30s));
    service.signal(SIGKILL);
    EXPECT_EQ(service.wait_exit(), 128 + SIGKILL);
    const auto open = runs_of(data, "daq-1");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(open[0].end_reason.has_value());
  }

  // The restart closes the run from what is on disk; the next session is run 2.
  auto producer = producer_at(1, 50);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 2 ended: end-of-data, 50 blocks", 30s))
      << service.log();
  EXPECT_EQ(producer->run("accepted"), 50);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = runs_of(data, "daq-1");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].end_reason, EndReason::interrupted);
  EXPECT_TRUE(runs[0].ended_ns.has_value());
  EXPECT_GE(runs[0].blocks, 300u);
  EXPECT_EQ(runs[1].end_reason, EndReason::end_of_data);
  EXPECT_EQ(runs[1].blocks, 50u);
  expect_files_match_catalog(data);
  EXPECT_NE(service.log().find("daq-1: run 1 was left open by the last start; closed as "
                               "interrupted with its " +
                               std::to_string(runs[0].blocks) + " blocks on disk\n"),
            std::string::npos)
      << service.log();
  const CommandRun table = run_mirvod({"--runs", "--data-dir", data.string()});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(count_of(table.out, "\n"), 3) << table.out;
  // A kill inside a write leaves a partial block, which the row's error names.
  const std::string error = runs[0].error.empty() ? "" : " " + runs[0].error;
  EXPECT_NE(single_spaced(table.out).find(std::string(" ") + std::to_string(runs[0].blocks) + " " +
                                          std::to_string(runs[0].bytes) + " interrupted 1 0 0 0 0" +
                                          error + "\n"),
            std::string::npos)
      << table.out;
}

TEST(MirvodStop, TerminateEndsEverySessionAndRecordsItsRunStopped) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"},
                                           {"daq-2", "127.0.0.2"},
                                           {"stalling", "127.0.0.3", true, 30}}));
  auto one = producer_at(1, 1000000, 1ms);
  auto two = producer_at(2, 1000000, 1ms);
  ScriptedProducer stalling("127.0.0.3", stalls_mid_message);
  ServiceProcess service(config);
  for (const char *name : {"daq-1", "daq-2", "stalling"})
    ASSERT_TRUE(service.wait_for_log(std::string(name) + ": run 1 started", 20s)) << service.log();
  ASSERT_TRUE(eventually(
      [&] {
        return blocks_on_disk(data, "daq-1", 1) >= 100 && blocks_on_disk(data, "daq-2", 1) >= 100 &&
               blocks_on_disk(data, "stalling", 1) == 10;
      },
      30s));

  // The control socket tells the state and nothing else; a second service
  // on the same data directory is refused and changes nothing.
  const CommandRun status = run_mirvod({"--status", "--data-dir", data.string()});
  EXPECT_EQ(status.status, 0) << status.err;
  for (const char *name : {"daq-1", "daq-2", "stalling"})
    EXPECT_NE(status.out.find(std::string("\n") + name + " "), std::string::npos) << status.out;
  EXPECT_EQ(count_of(status.out, " streaming "), 3) << status.out;
  struct stat socket_info {};
  ASSERT_EQ(::stat((data / "mirvod.sock").c_str(), &socket_info), 0);
  EXPECT_EQ(socket_info.st_mode & 0777, 0660u)
      << "the control socket is for the service's group only";
  const CommandRun second = run_mirvod({"--config", config.string()});
  EXPECT_EQ(second.status, 1);
  // It names the first one's pid, read back from the lock file.
  EXPECT_NE(second.err.find(": another mirvod, pid " + std::to_string(service.pid()) +
                            ", uses this directory (stop it first"),
            std::string::npos)
      << second.err;

  service.signal(SIGTERM);
  // Within a few seconds, the stalled producer's session included.
  EXPECT_EQ(service.wait_exit(8s), 0) << service.log();
  EXPECT_NE(service.log().find("mirvod: stopped\n"), std::string::npos) << service.log();

  for (const char *name : {"daq-1", "daq-2", "stalling"}) {
    const auto runs = runs_of(data, name);
    ASSERT_EQ(runs.size(), 1u) << name;
    EXPECT_EQ(runs[0].end_reason, EndReason::stopped) << name;
  }
  EXPECT_EQ(runs_of(data, "stalling")[0].blocks, 10u);
  const CommandRun table =
      run_mirvod({"--runs", "--producer", "daq-2", "--data-dir", data.string()});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(count_of(table.out, "\n"), 2) << table.out;
  EXPECT_NE(table.out.find("\ndaq-2 "), std::string::npos) << table.out;
  // What the producers were told they sent is what was stored, the blocks
  // that came after the bye included.
  for (auto [name, producer] : {std::pair{"daq-1", one.get()}, std::pair{"daq-2", two.get()}}) {
    const auto run = runs_of(data, name)[0];
    EXPECT_EQ(run.error, "") << name;
    EXPECT_EQ(producer->run("accepted"), static_cast<int>(run.blocks)) << name;
  }
  expect_files_match_catalog(data);
}

struct StopCase {
  const char *name;
  FakeProducer::Script bye;  // how the producer takes the bye connection
  const char *error;         // the run's error, in the catalog and the log
};

std::ostream &operator<<(std::ostream &out, const StopCase &c) { return out << c.name; }

class MirvodStopAgainstATrickler : public ::testing::TestWithParam<StopCase> {};

// Whatever the producer does with the bye, a stop ends its session within
// the bye's short limit rather than its 30 s time-out, and the block it was
// trickling is counted as not stored.
TEST_P(MirvodStopAgainstATrickler, EndsPromptlyAndCountsTheBlockCutOff) {
  const StopCase &c = GetParam();
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"trickler", "127.0.0.3", true, 30}}));
  ScriptedProducer trickler("127.0.0.3",
                            std::vector<FakeProducer::Script>{trickles_after_ten, c.bye});
  ServiceProcess service(config);
  ASSERT_TRUE(eventually([&] { return blocks_on_disk(data, "trickler", 1) == 10; }, 30s))
      << service.log();
  service.signal(SIGTERM);
  // A generous bound, far below the producer's 30 s time-out.
  EXPECT_EQ(service.wait_exit(8s), 0) << service.log();
  const auto runs = runs_of(data, "trickler");
  ASSERT_EQ(runs.size(), 1u) << service.log();
  EXPECT_EQ(runs[0].end_reason, EndReason::stopped);
  EXPECT_EQ(runs[0].blocks, 10u);
  EXPECT_EQ(runs[0].error, c.error);
  EXPECT_NE(service.log().find("trickler: run 1 ended: stopped, 10 blocks, "), std::string::npos)
      << service.log();
  EXPECT_NE(service.log().find(std::string("; ") + c.error + "\n"), std::string::npos)
      << service.log();
  expect_files_match_catalog(data);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, MirvodStopAgainstATrickler,
    ::testing::Values(
        StopCase{"AnswersTheByeAndTricklesOn",
                 [](int fd) {
                   if (auto bye = receive_bytes(fd, 12)) {
                     (*bye)[0] = (*bye)[1] = (*bye)[2] = (*bye)[3] = 0;
                     send_bytes(fd, *bye);
                   }
                 },
                 "the producer kept the session open for 1.0 s after the bye; 1 block sent "
                 "after the bye not stored"},
        StopCase{"NeverAnswersTheBye", [](int fd) { receive_bytes(fd, 1 << 20, 20s); },
                 "bye: timed out after 1.0 s waiting for the reply to the bye message from "
                 "127.0.0.3:3001; 1 block sent after the bye not stored"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(MirvodReload, HangupAddsAndRemovesProducersWhileTheOthersStreamOn) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}, {"daq-2", "127.0.0.2"}}));
  auto one = producer_at(1, 8000, 1ms);
  auto two = producer_at(2, 1000000, 1ms);
  auto three = producer_at(3, 200);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();
  ASSERT_TRUE(service.wait_for_log("daq-2: run 1 started", 20s)) << service.log();

  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}, {"daq-3", "127.0.0.3"}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("daq-3: run 1 ended: end-of-data, 200 blocks", 20s))
      << service.log();
  EXPECT_NE(service.log().find("daq-2: removed from the configuration; ending its session"),
            std::string::npos);

  // A configuration with a mistake is refused and the running one kept.
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}) + "colour = 3\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reload refused", 10s)) << service.log();
  EXPECT_NE(service.log().find(": producer[1].colour: unknown key\n"), std::string::npos)
      << service.log();
  // So is one that moves the storage, which only a restart may do.
  write_file(config, service_config(dir.path() / "elsewhere", {{"daq-1", "127.0.0.1"}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reload refused: data_dir changes only with a restart", 10s))
      << service.log();
  // The refusal names the keys that changed, not the whole storage table.
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}, "sync = \"block\"\n"));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reload refused: sync changes only with a restart", 10s))
      << service.log();
  // And one that moves the status page: the running listener stays.
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}, "http = \"127.0.0.1:9465\"\n"));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reload refused: http changes only with a restart", 10s))
      << service.log();
  // A producer on another host restarts; the unchanged one is not touched.
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}, {"daq-3", "127.0.0.4"}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(
      service.wait_for_log("daq-3: host 127.0.0.3 -> 127.0.0.4; restarting its session", 10s))
      << service.log();
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), "reloaded: 2 producers") == 2; }))
      << service.log();
  EXPECT_FALSE(service.log().find("daq-1: run 1 ended") != std::string::npos &&
               service.log().find("daq-1: run 1 ended") < service.log().rfind("reloaded"))
      << "daq-1 ended before both reloads were done: the test shows nothing\n"
      << service.log();

  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 ended: end-of-data, 8000 blocks", 60s))
      << service.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  // daq-1 streamed through both reloads in one run, every block in order.
  ASSERT_EQ(runs_of(data, "daq-1").size(), 1u);
  EXPECT_EQ(one->run("accepted"), 8000);
  const auto removed = runs_of(data, "daq-2");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].end_reason, EndReason::stopped);
  EXPECT_EQ(removed[0].error, "");
  EXPECT_EQ(two->run("accepted"), static_cast<int>(removed[0].blocks))
      << "a removed producer's run holds every block it sent";
  ASSERT_EQ(runs_of(data, "daq-3").size(), 1u);
  EXPECT_EQ(three->run("accepted"), 200);
  expect_files_match_catalog(data);
}

TEST(MirvodReload, ChangedTimeoutTakesEffectInTheRunningSessionWithoutEndingIt) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1", true, 60}}));
  // Silent after its last block: only the time-out ends the session.
  Plan plan = in_order(5000);
  plan.pause = 1ms;
  plan.close_at_end = false;
  auto producer = producer_at(1, plan);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();
  ASSERT_TRUE(eventually([&] { return blocks_on_disk(data, "daq-1", 1) >= 200; }, 30s));

  write_file(config, service_config(data, {{"daq-1", "127.0.0.1", true, 2}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reloaded: 1 producer (1 changed without a restart)", 10s))
      << service.log();
  EXPECT_NE(service.log().find("daq-1: timeout 60 s -> 2 s, in force now"), std::string::npos)
      << service.log();
  ASSERT_EQ(service.log().find("daq-1: run 1 ended"), std::string::npos)
      << "the run ended before the reload was done: the test shows nothing\n"
      << service.log();

  // Timed out after the new 2 s of silence, well before the 60 s it began with.
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 ended: timeout, 5000 blocks", 30s))
      << service.log();
  // Clean counts, yet a run that timed out is not whole.
  EXPECT_NE(service.log().find("; not verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt; "
                               "no data "
                               "message from 127.0.0.1:3001 for 2 s\n"),
            std::string::npos)
      << service.log();
  EXPECT_EQ(producer->run("accepted"), 5000);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = runs_of(data, "daq-1");
  ASSERT_EQ(runs.size(), 1u) << service.log();
  EXPECT_EQ(runs[0].end_reason, EndReason::timeout);
  EXPECT_EQ(runs[0].blocks, 5000u);
  EXPECT_EQ(runs[0].counts.lost, 0u);
  EXPECT_EQ(runs[0].counts.duplicated, 0u);
  expect_files_match_catalog(data);
}

TEST(MirvodReload, ChangedVerifyAppliesFromTheNextRunWithoutEndingTheSession) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1", false}}));
  auto first = producer_at(1, 4000, 1ms);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();
  ASSERT_TRUE(eventually([&] { return blocks_on_disk(data, "daq-1", 1) >= 200; }, 30s));

  write_file(config, service_config(data, {{"daq-1", "127.0.0.1", true}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reloaded: 1 producer (1 changed without a restart)", 10s))
      << service.log();
  EXPECT_NE(service.log().find("daq-1: verify none -> stamps, from its next run"),
            std::string::npos)
      << service.log();
  ASSERT_EQ(service.log().find("daq-1: run 1 ended"), std::string::npos)
      << "the run ended before the reload was done: the test shows nothing\n"
      << service.log();
  // Run 1 was not checked from its first block, so it has no counts.
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 ended: end-of-data, 4000 blocks", 30s))
      << service.log();
  const std::string log = service.log();
  const std::size_t end = log.find("daq-1: run 1 ended");
  EXPECT_EQ(log.substr(end, log.find('\n', end) - end).find("verified"), std::string::npos) << log;
  EXPECT_EQ(first->run("accepted"), 4000);
  first->quit();

  // A new producer process: its run is checked.
  auto second = producer_at(1, 100);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 2 ended: end-of-data, 100 blocks", 30s))
      << service.log();
  EXPECT_NE(service.log().find("; verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt"),
            std::string::npos)
      << service.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
  const auto runs = runs_of(data, "daq-1");
  ASSERT_EQ(runs.size(), 2u) << service.log();
  EXPECT_EQ(runs[0].end_reason, EndReason::end_of_data);
  expect_files_match_catalog(data);
}

TEST(MirvodReload, ChangedMetadataGoesToTheNextRunAndTheRunningOneKeepsItsOwn) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  const auto with_metadata = [&](const std::string &proposal, const std::string &sample) {
    return service_config(data, {{"daq-1", "127.0.0.1", false}}, "format = \"hdf5\"\n") +
           "[producer.metadata]\nsample = \"" + sample +
           "\"\n\n[metadata]\nexperiment_identifier = \"" + proposal + "\"\n";
  };
  write_file(config, with_metadata("p-1", "Fe3O4"));
  auto first = producer_at(1, 4000, 1ms);
  ServiceProcess service(config);
  // The run's metadata is fixed once it has begun.
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();

  write_file(config, with_metadata("p-2", "MnO"));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reloaded: 1 producer (1 changed without a restart)", 10s))
      << service.log();
  EXPECT_NE(service.log().find("daq-1: metadata experiment_identifier, sample changed, from its "
                               "next run"),
            std::string::npos)
      << service.log();
  ASSERT_EQ(service.log().find("daq-1: run 1 ended"), std::string::npos)
      << "the run ended before the reload was done: the test shows nothing\n"
      << service.log();
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 ended: end-of-data, 4000 blocks", 30s))
      << service.log();
  EXPECT_EQ(first->run("accepted"), 4000);
  first->quit();
  auto second = producer_at(1, 100);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 2 ended: end-of-data, 100 blocks", 30s))
      << service.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = runs_of(data, "daq-1");
  ASSERT_EQ(runs.size(), 2u) << service.log();
  const store::RunMetadata before{{"experiment_identifier", "p-1"}, {"sample", "Fe3O4"}};
  const store::RunMetadata after{{"experiment_identifier", "p-2"}, {"sample", "MnO"}};
  EXPECT_EQ(runs[0].metadata, before) << store::metadata_json(runs[0].metadata);
  EXPECT_EQ(runs[1].metadata, after) << store::metadata_json(runs[1].metadata);
  for (const store::RunRecord &run : runs) {
    const auto file = store::run_directory(data, run) / store::hdf5_file_name(run.run);
    store::test::Hdf5FileReader entry(file);
    ASSERT_TRUE(entry.opened()) << file;
    EXPECT_EQ(entry.value("sample", "/entry"), run.metadata.at("sample")) << file;
    EXPECT_EQ(entry.value("experiment_identifier", "/entry"),
              run.metadata.at("experiment_identifier"))
        << file;
  }
  expect_files_match_catalog(data);
}

TEST(MirvodReload, ASecondProducerOnTheSameHostIsRefusedAndTheRunningOneStreamsOn) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}));
  auto producer = producer_at(1, 4000, 1ms);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();

  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}, {"daq-2", "127.0.0.1"}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reload refused: the configuration has mistakes", 10s))
      << service.log();
  EXPECT_NE(service.log().find(config.string() +
                               ":11: producer[2].host: \"127.0.0.1\" is the host of producer "
                               "\"daq-1\" (line 5) too; one host is one producer (ports 3000 "
                               "and 3001 are fixed)\n"),
            std::string::npos)
      << service.log();

  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 ended: end-of-data, 4000 blocks", 30s))
      << service.log();
  EXPECT_EQ(service.log().find("daq-2"), std::string::npos) << service.log();
  EXPECT_EQ(producer->run("accepted"), 4000);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
  ASSERT_EQ(runs_of(data, "daq-1").size(), 1u);
  EXPECT_TRUE(runs_of(data, "daq-2").empty());
  expect_files_match_catalog(data);
}

// The service manager's side of sd_notify: a datagram socket named by
// NOTIFY_SOCKET, with a watchdog of 300 ms.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "300000", 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next message that holds `text`, skipping others, within `limit`.
  bool next_with(std::string_view text, Millis limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
      char message[512];
      const ssize_t n = ::recv(fd_, message, sizeof message - 1, 0);
      if (n > 0 && std::string_view(message, static_cast<std::size_t>(n)).find(text) !=
                       std::string_view::npos)
        return true;
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(MirvodNotify, TellsTheServiceManagerItsStepsAndFeedsTheWatchdog) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}));
  NotifySocket manager(dir.path() / "notify");
  ASSERT_TRUE(manager.bound());
  ServiceProcess service(config);
  EXPECT_TRUE(manager.next_with("READY=1")) << service.log();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager.next_with("WATCHDOG=1", 2s)) << service.log();
  service.signal(SIGHUP);
  EXPECT_TRUE(manager.next_with("RELOADING=1")) << service.log();
  EXPECT_TRUE(manager.next_with("READY=1")) << service.log();
  service.signal(SIGTERM);
  EXPECT_TRUE(manager.next_with("STOPPING=1")) << service.log();
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
}

// A producer at 127.0.0.<host> that streams stamped blocks, `pause` apart,
// into every session it gets, numbering on across sessions, until "accepted"
// stops it and answers how many blocks the library accepted.
std::unique_ptr<ScriptedHost> streaming_through_restarts(int host, Millis pause) {
  static std::string addresses[256];
  addresses[host] = "127.0.0." + std::to_string(host);
  const char *listen = addresses[host].c_str();
  return std::make_unique<ScriptedHost>([listen, pause] {
    ::setenv("MIRVO_LISTEN", listen, 1);
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("storm-producer") != 0) return 10;
    std::atomic<bool> stop{false};
    int accepted = 0;
    std::thread streamer([&] {
      std::vector<char> buffer(wire::kMessageSize);
      auto *payload = reinterpret_cast<unsigned char *>(buffer.data() + wire::kControlSize);
      while (!stop.load()) {
        if (MIRVOtransferStatus() == 1) {
          tools::stamp_block(payload, static_cast<std::uint64_t>(accepted));
          if (MIRVOtransferTxData(reinterpret_cast<char *>(payload), 0, wire::kPayloadSize) == 0)
            ++accepted;
        }
        std::this_thread::sleep_for(pause);
      }
    });
    const auto stop_streaming = [&] {
      stop = true;
      if (streamer.joinable()) streamer.join();
    };
    const int status = ScriptedHost::serve({{"accepted",
                                             [&] {
                                               stop_streaming();
                                               return ScriptedHost::Values{accepted};
                                             }}},
                                           120s);
    stop_streaming();
    return status;
  });
}

struct StormCase {
  const char *name;
  const char *storage;  // the configuration's storage keys
};

class MirvodKillStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(MirvodKillStorm, KeepsWhatItAcceptedAndEveryRunHoldsWhatItsRowSays) {
  constexpr int kProducers = 4;
  constexpr int kKills = 9;
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  std::vector<ProducerEntry> entries;
  for (int host = 1; host <= kProducers; ++host)
    entries.push_back({"daq-" + std::to_string(host), "127.0.0." + std::to_string(host), false});
  write_file(config, service_config(data, entries, GetParam().storage));
  // 500 blocks/s each.
  std::vector<std::unique_ptr<ScriptedHost>> producers;
  for (int host = 1; host <= kProducers; ++host)
    producers.push_back(streaming_through_restarts(host, 2ms));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> streaming_ms(200, 1500);
  const auto every_producer_streams = [&](const ServiceProcess &service) {
    return eventually([&] { return count_of(service.log(), " started, address") >= kProducers; },
                      20s);
  };
  for (int kill = 0; kill < kKills; ++kill) {
    ServiceProcess service(config);
    ASSERT_TRUE(every_producer_streams(service)) << service.log();
    std::this_thread::sleep_for(Millis(streaming_ms(random)));
    service.signal(SIGKILL);
    ASSERT_EQ(service.wait_exit(), 128 + SIGKILL);
  }
  ServiceProcess service(config);
  ASSERT_TRUE(every_producer_streams(service)) << service.log();
  std::this_thread::sleep_for(500ms);
  std::uint64_t accepted = 0;
  for (auto &producer : producers) {
    const auto count = producer->run("accepted", 10s);
    ASSERT_TRUE(count.has_value());
    accepted += static_cast<std::uint64_t>(*count);
  }
  std::this_thread::sleep_for(300ms);  // the last blocks reach their runs
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait_exit(), 0) << service.log();

  std::uint64_t stored = 0;
  std::size_t interrupted = 0;
  for (const store::RunRecord &run : catalog(data)) {
    SCOPED_TRACE(run.producer + " run " + std::to_string(run.run));
    const RunContents contents = read_run(data, run.producer, run.run);
    EXPECT_TRUE(contents.whole) << contents.problem;
    EXPECT_TRUE(contents.in_order) << contents.problem;
    EXPECT_EQ(contents.blocks, run.blocks) << "the catalog's count against the file's";
    EXPECT_TRUE(run.end_reason.has_value());
    if (run.end_reason == EndReason::interrupted) ++interrupted;
    stored += run.blocks;
  }
  EXPECT_GE(interrupted, static_cast<std::size_t>(kKills));
  EXPECT_LE(stored, accepted);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's build stores several times slower, so a kill finds more in
  // flight: the share kept is a figure of the plain build only.
  constexpr bool kShareCounts = false;
#else
  constexpr bool kShareCounts = true;
#endif
  if (kShareCounts) {
    EXPECT_GE(stored * 100, accepted * 97)
        << "stored " << stored << " of the " << accepted
        << " blocks the producers' library accepted ("
        << 100.0 * static_cast<double>(stored) / static_cast<double>(accepted) << " %)";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, MirvodKillStorm,
                         ::testing::Values(StormCase{"raw", "format = \"raw\""},
                                           StormCase{"hdf5", "format = \"hdf5\""}),
                         [](const auto &param) { return std::string(param.param.name); });

// The path of run 1's file of producer "daq-1" once it holds `bytes`.
std::filesystem::path grown_run_file(const std::filesystem::path &data, const std::string &name,
                                     std::uintmax_t bytes) {
  std::filesystem::path found;
  eventually(
      [&] {
        std::error_code error;
        for (const auto &entry :
             std::filesystem::recursive_directory_iterator(data / "daq-1", error))
          if (entry.path().filename() == name && entry.file_size(error) >= bytes)
            found = entry.path();
        return !found.empty();
      },
      20s);
  return found;
}

struct RemovedCase {
  const char *name;
  const char *storage;
  const char *file;
};

class MirvodRunFileRemoved : public ::testing::TestWithParam<RemovedCase> {};

TEST_P(MirvodRunFileRemoved, EndsTheRunStorageFailedSaysSoOnceAndCountsWhatIsOnDisk) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}, GetParam().storage));
  auto producer = producer_at(1, 1000000, 1ms);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();
  const auto file = grown_run_file(data, GetParam().file, 200 * wire::kPayloadSize);
  ASSERT_FALSE(file.empty()) << service.log();
  ASSERT_EQ(::unlink(file.c_str()), 0);

  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 ended: storage-failed, 0 blocks, 0 bytes", 10s))
      << service.log();
  const std::string removed = file.string() + " was removed while written: ";
  EXPECT_EQ(count_of(service.log(), removed), 1) << service.log();
  const std::string metrics = http_get("/metrics");
  EXPECT_NE(metrics.find("mirvo_storage_errors_total{producer=\"daq-1\"} 1\n"), std::string::npos)
      << metrics;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = runs_of(data, "daq-1");
  ASSERT_GE(runs.size(), 1u);
  EXPECT_EQ(runs[0].end_reason, EndReason::storage_failed);
  EXPECT_EQ(runs[0].blocks, 0u);
  EXPECT_EQ(runs[0].files, 0u);
  EXPECT_EQ(runs[0].error.rfind(removed, 0), 0u) << runs[0].error;
  EXPECT_FALSE(std::filesystem::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Formats, MirvodRunFileRemoved,
                         ::testing::Values(RemovedCase{"raw", "format = \"raw\"", "run-1.dat"},
                                           RemovedCase{"hdf5", "format = \"hdf5\"", "run-1.h5"}),
                         [](const auto &param) { return std::string(param.param.name); });

// The producer "full" writes to a small tmpfs of its own, mounted in a
// private mount namespace; the catalog and the other producer are elsewhere.
class MirvodFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    std::filesystem::create_directories(full_);
    if (::mount("mirvod-test", full_.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
    // Room for about 60 blocks.
    std::ofstream(filler_, std::ios::binary) << std::string(7 << 20, 'x');
    write_file(config_, service_config(data_, {{"full", "127.0.0.1"}, {"other", "127.0.0.2"}}));
  }
  void TearDown() override {
    if (mounted_) ::umount2(full_.c_str(), MNT_DETACH);
  }

  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::filesystem::path full_ = data_ / "full";
  std::filesystem::path filler_ = full_ / "filler";
  std::filesystem::path config_ = dir_.path() / "mirvod.toml";
  bool mounted_ = false;
};

TEST_F(MirvodFullDisk, HoldsOnlyThatProducerBackUntilSpaceReturnsAndLosesNothing) {
  auto full = producer_at(1, 400);
  auto other = producer_at(2, 2000, 1ms);
  ServiceProcess service(config_);
  ASSERT_TRUE(service.wait_for_log("full: cannot store: ", 30s)) << service.log();
  EXPECT_NE(service.log().find("No space left on device; holding the producer back"),
            std::string::npos)
      << service.log();
  // The other producer is not held up.
  ASSERT_TRUE(service.wait_for_log("other: run 1 ended: end-of-data, 2000 blocks", 30s))
      << service.log();
  const CommandRun status = run_mirvod({"--status", "--data-dir", data_.string()});
  EXPECT_NE(single_spaced(status.out).find("\nfull 127.0.0.1 held "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("No space left on device"), std::string::npos) << status.out;
  // The metrics count the episode and the time held while it lasts.
  const std::string metrics = http_get("/metrics");
  EXPECT_NE(metrics.find("mirvo_storage_errors_total{producer=\"full\"} 1\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("mirvo_producer_up{producer=\"full\"} 1\n"), std::string::npos);
  EXPECT_EQ(metrics.find("mirvo_backpressure_seconds_total{producer=\"full\"} 0\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("mirvo_storage_errors_total{producer=\"other\"} 0\n"), std::string::npos);
  const RunContents held = read_run(data_, "full", 1);
  EXPECT_TRUE(held.whole) << held.problem;
  EXPECT_EQ(count_of(service.log(), "full: cannot store"), 1) << service.log();

  std::filesystem::remove(filler_);
  ASSERT_TRUE(service.wait_for_log("full: storing again after", 10s)) << service.log();
  ASSERT_TRUE(service.wait_for_log("full: run 1 ended: end-of-data, 400 blocks", 30s))
      << service.log();
  EXPECT_EQ(full->run("accepted"), 400);
  EXPECT_EQ(other->run("accepted"), 2000);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
  expect_files_match_catalog(data_);
}

TEST_F(MirvodFullDisk, AProducerThatGivesUpWhileHeldEndsTheRunAsStorageFailed) {
  // More blocks than the disk takes; a producer that gives up after 3 s
  // of writing and closes the connection.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  ScriptedProducer full("127.0.0.1", [gave_up](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    for (std::uint64_t i = 0; i < 1000 && std::chrono::steady_clock::now() < give_up; ++i)
      if (!send_bytes(fd, stamped_message(i))) break;
    *gave_up = true;
  });
  ServiceProcess service(config_);
  ASSERT_TRUE(service.wait_for_log("full: cannot store: ", 30s)) << service.log();
  ASSERT_TRUE(eventually([&] { return gave_up->load(); }, 20s));
  // Its end shows once mirvod reads again.
  std::filesystem::remove(filler_);
  ASSERT_TRUE(service.wait_for_log("full: run 1 ended: storage-failed", 30s)) << service.log();
  EXPECT_NE(service.log().find("the producer ended the session while held back"),
            std::string::npos);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
  const auto runs = runs_of(data_, "full");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].end_reason, EndReason::storage_failed);
  EXPECT_GT(runs[0].blocks, 0u);
  EXPECT_LT(runs[0].blocks, 1000u);
  EXPECT_NE(runs[0].error.find("No space left on device"), std::string::npos) << runs[0].error;
  expect_files_match_catalog(data_);
}

}  // namespace
}  // namespace mirvo::test
