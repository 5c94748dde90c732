// mirvod against a producer that forges stamps with valid checksums over
// several sessions of one process: the catalog, the sidecars, /metrics,
// /status.json, the log and `mirvod --runs` give the same counts, none
// wrapped or negative, and each session goes on with the numbering of the
// one before, so that only real gaps count lost.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "hdf5_file_reader.h"
#include "http_get.h"
#include "library_producer.h"
#include "peer.h"
#include "run_files.h"
#include "run_writer.h"
#include "scripted_producer.h"
#include "service_process.h"
#include "stamped_stream.h"

namespace mirvo::test {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

struct Session {
  std::vector<std::uint64_t> sequences;
  VerifyCounts counts;  // what the run's record says
};

// One producer process, three sessions, each closed by the producer after
// its blocks; the second and third go on where the one before stopped.
const std::vector<Session> kSessions{
    {{0, 1, kHalf, 5, kMax, 6}, {3, 0, 0, 2}},
    {{9, kMax, 10, std::uint64_t{1} << 62}, {2, 0, 0, 2}},
    {{kHalf, 11, 3}, {0, 1, 0, 1}},
};

std::string counts_text(const VerifyCounts &c) {
  return std::to_string(c.lost) + " lost, " + std::to_string(c.duplicated) + " duplicated, " +
         std::to_string(c.reordered) + " reordered, " + std::to_string(c.corrupt) + " corrupt";
}

std::string read_text(const std::filesystem::path &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The LOST, DUPLICATED, REORDERED and CORRUPT columns of `mirvod --runs`.
std::vector<VerifyCounts> table_counts(const std::string &table) {
  std::vector<VerifyCounts> rows;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() < 12) continue;
    rows.push_back({std::stoull(w[8]), std::stoull(w[9]), std::stoull(w[10]), std::stoull(w[11])});
  }
  return rows;
}

TEST(MirvodForgedStamps, CountsStayInRangeAndAgreeEverywhere) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"forger", "127.0.0.1"}}));
  std::vector<FakeProducer::Script> scripts;
  for (const Session &session : kSessions)
    scripts.push_back([sequences = session.sequences](int fd) {
      if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
      for (const std::uint64_t sequence : sequences) send_bytes(fd, stamped_message(sequence));
    });
  ScriptedProducer forger("127.0.0.1", scripts);
  ServiceProcess service(config);

  const std::string last = "forger: run " + std::to_string(kSessions.size()) + " ended: ";
  ASSERT_TRUE(service.wait_for_log(last, 30s)) << service.log();
  VerifyCounts total;
  for (const Session &session : kSessions) total += session.counts;

  std::string metrics = http_get("/metrics");
  for (const auto &[kind, count] : {std::pair{"lost", total.lost},
                                    {"duplicated", total.duplicated},
                                    {"reordered", total.reordered},
                                    {"corrupt", total.corrupt}}) {
    const std::string sample = "mirvo_verify_errors_total{producer=\"forger\",kind=\"" +
                               std::string(kind) + "\"} " + std::to_string(count) + "\n";
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << "not in:\n" << metrics;
  }
  const std::string status = http_get("/status.json");
  const std::string errors = "\"verify_errors\":{\"lost\":" + std::to_string(total.lost) +
                             ",\"duplicated\":" + std::to_string(total.duplicated) +
                             ",\"reordered\":" + std::to_string(total.reordered) +
                             ",\"corrupt\":" + std::to_string(total.corrupt) + "}";
  EXPECT_NE(status.find(errors), std::string::npos) << errors << " not in:\n" << status;

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = catalog(data, "forger");
  ASSERT_EQ(runs.size(), kSessions.size()) << service.log();
  const CommandRun table = run_mirvod({"--runs", "--data-dir", data.string()});
  EXPECT_EQ(table.status, 0) << table.err;
  const std::vector<VerifyCounts> rows = table_counts(table.out);
  ASSERT_EQ(rows.size(), kSessions.size()) << table.out;
  for (std::size_t i = 0; i < kSessions.size(); ++i) {
    const store::RunRecord &run = runs[i];
    const std::string expected = counts_text(kSessions[i].counts);
    SCOPED_TRACE("run " + std::to_string(run.run));
    EXPECT_EQ(run.blocks, kSessions[i].sequences.size());
    EXPECT_EQ(counts_text(run.counts), expected) << "in the catalog";
    EXPECT_EQ(counts_text(rows[i]), expected) << "in mirvod --runs:\n" << table.out;
    const std::string line = "forger: run " + std::to_string(run.run) + " ended: closed, " +
                             std::to_string(run.blocks) + " blocks";
    const std::size_t at = service.log().find(line);
    ASSERT_NE(at, std::string::npos) << line << " not in:\n" << service.log();
    const std::string logged = service.log().substr(at, service.log().find('\n', at) - at);
    // A run the producer closed without its end-of-data message is not whole.
    EXPECT_NE(logged.find("; not verified: " + expected), std::string::npos) << logged;
    const std::string sidecar =
        read_text(store::sidecar_path(store::run_directory(data, run), run.run));
    for (const auto &[key, count] : {std::pair{"lost", run.counts.lost},
                                     {"duplicated", run.counts.duplicated},
                                     {"reordered", run.counts.reordered},
                                     {"corrupt", run.counts.corrupt}})
      EXPECT_NE(sidecar.find("\"" + std::string(key) + "\": " + std::to_string(count)),
                std::string::npos)
          << key << " " << count << " not in the sidecar:\n"
          << sidecar;
  }
}

// An HDF5 run keeps each block's stamp number beside it, a forged one as
// forged and a broken one marked missing; the broken block keeps its row.
TEST(MirvodHdf5Stamps, EveryRowKeepsItsStampNumberAndABrokenStampIsMarkedMissing) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"stamper", "127.0.0.1"}}, "format = \"hdf5\"\n"));
  Bytes broken = stamped_message(2);
  broken.back() ^= 0xFF;  // the filler, under the checksum
  const FakeProducer::Script script = [&broken](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    for (const Bytes &message : {stamped_message(0), stamped_message(1), broken, stamped_message(3),
                                 stamped_message(kMax)})
      send_bytes(fd, message);
  };
  ScriptedProducer producer("127.0.0.1", script);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("stamper: run 1 ended: ", 30s)) << service.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = catalog(data, "stamper");
  ASSERT_EQ(runs.size(), 1u) << service.log();
  ASSERT_EQ(runs[0].blocks, 5u) << service.log();
  EXPECT_EQ(runs[0].counts.corrupt, 2u) << "the broken stamp and the forged one";
  const auto file = store::run_directory(data, runs[0]) / store::hdf5_file_name(runs[0].run);
  store::test::Hdf5FileReader run(file);
  ASSERT_TRUE(run.opened()) << file;
  EXPECT_EQ(run.rows("/entry/data/blocks"), 5u);
  EXPECT_EQ(run.sequence(), (std::vector<std::uint64_t>{0, 1, store::kBrokenStamp, 3, kMax}));
}

// A reload that replaces the producer's supervisor (here: the producer is
// renamed) ends its session; the producer process goes on numbering in the
// next one, and the new supervisor's run goes on from there: nothing lost.
TEST(MirvodStampCarry, ASupervisorReplacedByAReloadCountsNothingLost) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-a", "127.0.0.1"}}));
  constexpr int kBlocks = 600;
  Plan plan = in_order(kBlocks);
  plan.pause = 5ms;
  plan.across_sessions = true;
  const auto producer = start_producer(plan, "daq", "127.0.0.1");
  ServiceProcess service(config);

  ASSERT_TRUE(eventually(
      [] {
        // One page for both looks: two could be two snapshots.
        const std::string metrics = http_get("/metrics");
        return metrics.find("mirvo_blocks_received_total{producer=\"daq-a\"} 0\n") ==
                   std::string::npos &&
               metrics.find("mirvo_blocks_received_total{producer=\"daq-a\"}") != std::string::npos;
      },
      20s))
      << service.log();
  write_file(config, service_config(data, {{"daq-b", "127.0.0.1"}}));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("daq-b: run 1 ended", 30s)) << service.log();
  EXPECT_EQ(producer->run("accepted", 20s), kBlocks);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();

  const auto before = catalog(data, "daq-a"), after = catalog(data, "daq-b");
  ASSERT_EQ(before.size(), 1u) << service.log();
  ASSERT_EQ(after.size(), 1u) << service.log();
  EXPECT_EQ(before[0].blocks + after[0].blocks, std::uint64_t{kBlocks});
  EXPECT_EQ(read_run(data, "daq-b", 1).first, before[0].blocks);
  EXPECT_EQ(counts_text(before[0].counts), counts_text({}));
  EXPECT_EQ(counts_text(after[0].counts), counts_text({}))
      << "the blocks before the reload were stored in daq-a's run\n"
      << service.log();
}

}  // namespace
}  // namespace mirvo::test
