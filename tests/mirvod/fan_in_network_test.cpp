// One mirvod on its own host draining eight producer hosts across a bridge
// while producers are killed and restarted, one link flaps and one producer
// stalls inside a message: the catalog, the files and what each producer
// says it sent agree.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "library_producer.h"
#include "scripted_producer.h"
#include "service_process.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

using store::EndReason;

constexpr int kProducers = 8;
constexpr int kRestarted = 6;  // hosts 1-6: killed and restarted at random
constexpr int kFlapping = 7;   // its link is cut and healed
constexpr int kStalling = 8;   // stops inside a data message
constexpr int kService = kProducers + 1;
constexpr std::uint64_t kFinalBlocks = 500;
constexpr auto kChurn = 20s;

std::string name_of(int host) { return std::string("p") + std::to_string(host); }

std::unique_ptr<ScriptedHost> start_in(const Testbed &bed, int host, std::uint64_t blocks,
                                       Millis pause) {
  Testbed::Inside in(bed, host);
  if (!in.ok()) return nullptr;
  Plan plan = in_order(blocks);
  plan.pause = pause;
  return start_producer(plan, "bed-producer");
}

TEST(MirvodFanInAcrossHosts, KilledFlappingAndStallingProducersLeaveACatalogThatAgrees) {
  std::string why;
  bool skip = false;
  const auto bed = Testbed::create(kService, &why, &skip);
  if (!bed && skip) GTEST_SKIP() << why;
  ASSERT_TRUE(bed) << why;

  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  std::vector<ProducerEntry> entries;
  for (int host = 1; host <= kProducers; ++host)
    entries.push_back({name_of(host), Testbed::address(host), true, 3});
  write_file(config, service_config(data, entries, "sync = \"none\""));

  // Every producer is its own process, forked before any thread starts.
  std::vector<std::unique_ptr<ScriptedHost>> producers(kProducers + 1);
  for (int host = 1; host <= kFlapping; ++host) {
    producers[host] = start_in(*bed, host, 1000000, 1ms);
    ASSERT_TRUE(producers[host]);
  }
  {
    Testbed::Inside in(*bed, kStalling);
    ASSERT_TRUE(in.ok());
    producers[kStalling] = std::make_unique<ScriptedHost>([] {
      ScriptedProducer stalling("0.0.0.0", stalls_mid_message);
      return ScriptedHost::serve({}, 90s);
    });
  }
  std::unique_ptr<ServiceProcess> service;
  {
    Testbed::Inside in(*bed, kService);
    ASSERT_TRUE(in.ok());
    service = std::make_unique<ServiceProcess>(config);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> victim(1, kRestarted);
  std::uniform_int_distribution<int> pause_ms(200, 1500);
  bool cut = false;
  const auto churn_end = std::chrono::steady_clock::now() + kChurn;
  while (std::chrono::steady_clock::now() < churn_end) {
    std::this_thread::sleep_for(Millis(pause_ms(random)));
    const int host = victim(random);
    producers[host].reset();  // SIGKILL
    producers[host] = start_in(*bed, host, 1000000, 1ms);
    ASSERT_TRUE(producers[host]);
    cut = !cut;
    ASSERT_TRUE(cut ? bed->partition(kFlapping) : bed->heal(kFlapping));
  }
  ASSERT_TRUE(bed->heal(kFlapping));

  // A last instance of each that streams to its end.
  for (int host = 1; host <= kFlapping; ++host) {
    producers[host].reset();
    producers[host] = start_in(*bed, host, kFinalBlocks, 0ms);
    ASSERT_TRUE(producers[host]);
  }
  for (int host = 1; host <= kFlapping; ++host)
    EXPECT_EQ(producers[host]->run("accepted", 60s), static_cast<int>(kFinalBlocks))
        << name_of(host) << "\n"
        << service->log();
  const auto finished = [&](int host) {
    for (const auto &run : catalog(data, name_of(host)))
      if (run.end_reason == EndReason::end_of_data && run.blocks == kFinalBlocks) return true;
    return false;
  };
  for (int host = 1; host <= kFlapping; ++host)
    EXPECT_TRUE(eventually([&] { return finished(host); }, 20s)) << name_of(host);

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(10s), 0) << service->log();

  // A producer process numbers its blocks from 0 and goes on numbering in
  // its next session: a run begins at 0 or where the last one left off, and
  // what it skipped is what the catalog counts lost.
  const auto runs = catalog(data);
  std::map<std::string, std::uint64_t> next;
  for (const store::RunRecord &run : runs) {
    SCOPED_TRACE(run.producer + " run " + std::to_string(run.run) + " " +
                 std::string(run.end_reason ? store::to_text(*run.end_reason) : "open"));
    ASSERT_TRUE(run.end_reason.has_value());
    const RunContents contents = read_run(data, run.producer, run.run);
    EXPECT_TRUE(contents.whole) << contents.problem;
    EXPECT_TRUE(contents.in_order) << contents.problem;
    EXPECT_EQ(contents.blocks, run.blocks);
    const std::uint64_t expected = contents.first == 0 ? 0 : next[run.producer];
    EXPECT_GE(contents.first, expected);
    EXPECT_EQ(run.counts.lost, contents.first - expected);
    EXPECT_EQ(run.counts.duplicated + run.counts.reordered + run.counts.corrupt, 0u);
    next[run.producer] = contents.first + contents.blocks;
    // Only the last instances ran to their end.
    if (run.end_reason == EndReason::end_of_data) {
      EXPECT_EQ(run.blocks, kFinalBlocks);
      EXPECT_EQ(contents.first, 0u);
    }
  }
  const auto stalled = catalog(data, name_of(kStalling));
  ASSERT_FALSE(stalled.empty());
  EXPECT_EQ(stalled[0].end_reason, EndReason::timeout);
  EXPECT_EQ(stalled[0].blocks, 10u);
  // The churn reached the catalog: sessions of killed producers were runs too.
  EXPECT_GT(runs.size(), static_cast<std::size_t>(kProducers + 5));
}

}  // namespace
}  // namespace mirvo::test
