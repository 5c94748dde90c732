// The service's runs fanned out to its list of sinks, below the process,
// against a real store: each sink of the list gets every block of every run,
// one that cannot begin a run leaves that run ended everywhere with its
// reason, and a sink that keeps the runs in place of the run files is what
// the catalog counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "config.h"
#include "restart_keys.h"
#include "sink_runs.h"
#include "store.h"
#include "temp_file.h"

namespace mirvo::service {
namespace {

using store::EndReason;
using store::Status;

// What one sink saw of one run.
struct SinkLog {
  // Counts only the runs the sink agreed to begin; a refused one leaves it at 0.
  int runs = 0;
  std::vector<int> blocks;  // the first byte of each
  // Empty until finish is called, so a run left open compares unequal to every reason a test
  // expects.
  std::optional<EndReason> end;
  std::string end_error;
};

// Keeps its own copy of the run's record and writes what it sees into a log it only refers to, so
// the log must outlive the writer.
class RecordingWriter final : public store::RunWriter {
 public:
  RecordingWriter(SinkLog &log, store::RunRecord run, uint64_t lost_at_end)
      : log_(log), record_(std::move(run)), lost_at_end_(lost_at_end) {
    // The count restarts here, so the record tells only of blocks appended through this writer.
    record_.blocks = 0;
  }
  using RunWriter::append;
  // Reads the first byte with no size check, so a payload must hold at least one byte. That byte
  // is the block's number in these tests.
  Status append(std::span<const std::byte> payload, int64_t, std::optional<uint64_t>) override {
    log_.blocks.push_back(static_cast<int>(payload[0]));
    ++record_.blocks;
    return Status::success();
  }
  Status flush() override { return Status::success(); }
  // Like a stream that withdraws what it refused when the run ends.
  Status finish(EndReason reason, const store::VerifyCounts &, std::string_view error) override {
    log_.end = reason;
    log_.end_error = error;
    // The withdrawal changes the record and not the log: after three blocks with lost_at_end_ at
    // 1, the record says 2 while the log still lists all three. lost_at_end_ must not exceed the
    // blocks appended.
    record_.blocks -= lost_at_end_;
    if (lost_at_end_ > 0) record_.error = std::to_string(lost_at_end_) + " refused by the sink";
    return Status::success();
  }
  const store::RunRecord &record() const override { return record_; }

 private:
  SinkLog &log_;
  store::RunRecord record_;
  uint64_t lost_at_end_;
};

struct SinkPlan {
  bool refuses_runs = false;
  bool keeps_runs = false;   // in place of the run files
  uint64_t lost_at_end = 0;  // blocks it withdraws at the run's end
};

class RecordingSink final : public Sink {
 public:
  RecordingSink(SinkLog &log, SinkPlan plan) : log_(log), plan_(plan) {}
  store::Result<std::unique_ptr<store::RunWriter>> begin_run(const store::RunRecord &run) override {
    // Comes before the count and the writer, so a refusal leaves this sink's log untouched. The
    // tests look for this exact text in the catalog row and in the other sinks' logs.
    if (plan_.refuses_runs) return Status::failure(EIO, "the sink refuses runs");
    ++log_.runs;
    // Turned into a pointer to the base class first, which leaves a single conversion to Result
    // for the return.
    return std::unique_ptr<store::RunWriter>(
        std::make_unique<RecordingWriter>(log_, run, plan_.lost_at_end));
  }
  bool replaces_run_files() const override { return plan_.keeps_runs; }

 private:
  SinkLog &log_;
  SinkPlan plan_;
};

class SinkList : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.data_dir = dir_.path() / "data";
    settings_.sync = store::SyncPolicy::none;
    auto opened = store::Store::open(settings_);
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // store_.
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(opened).value();
  }

  // The list's sinks, one log and plan each, in the list's order.
  std::unique_ptr<SinkRuns> runs(const std::vector<SinkPlan> &plans) {
    // Sized before the first sink is made, because each sink keeps a reference to its element and
    // a later resize could move them. Call runs once per test for the same reason.
    logs_.resize(plans.size());
    std::vector<std::unique_ptr<Sink>> sinks;
    for (std::size_t i = 0; i < plans.size(); ++i)
      sinks.push_back(std::make_unique<RecordingSink>(logs_[i], plans[i]));
    return std::make_unique<SinkRuns>(*store_, std::move(sinks));
  }

  // Hands blocks 0..count-1 over and ends the run.
  static void stream(store::RunWriter &writer, int count) {
    // All blocks share this one zeroed buffer and differ only in the first byte, so the numbers
    // stay distinct up to a count of 256.
    std::vector<std::byte> block(store::kPayloadSize);
    for (int i = 0; i < count; ++i) {
      block[0] = static_cast<std::byte>(i);
      // A failed assertion here leaves only this function; the test that called it goes on to its
      // own checks.
      ASSERT_TRUE(writer.append(block, 0));
    }
    ASSERT_TRUE(writer.finish(EndReason::end_of_data, {}, {}));
  }

  // Uses EXPECT since ASSERT cannot leave a function that returns a value. With no row it gives a
  // default record, so the caller's checks still have something to compare.
  store::RunRecord only_row() {
    auto rows = store_->runs("daq-1");
    EXPECT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows.value().size(), 1u);
    return rows.value().empty() ? store::RunRecord{} : rows.value().front();
  }

  // The folder is looked for first because the iterator throws on a missing one, and a missing
  // folder simply means no run files.
  bool has_run_files() const {
    const auto folder = settings_.data_dir / "daq-1";
    if (!std::filesystem::exists(folder)) return false;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.path().extension() == ".dat") return true;
    return false;
  }

  // Declared before store_, so it is destroyed after it and the store closes first.
  test::TempDir dir_;
  store::StoreSettings settings_;
  std::unique_ptr<store::Store> store_;
  std::vector<SinkLog> logs_;
};

TEST_F(SinkList, EveryBlockReachesTheRunFilesAndEachSink) {
  auto list = runs({{}, {}});
  auto writer = list->begin_run("daq-1", "192.0.2.11", {}, false);
  ASSERT_TRUE(writer) << writer.error();
  stream(*writer.value(), 3);
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    EXPECT_EQ(logs_[i].blocks, (std::vector<int>{0, 1, 2})) << "sink " << i + 1;
    EXPECT_EQ(logs_[i].end, EndReason::end_of_data) << "sink " << i + 1;
  }
  const store::RunRecord row = only_row();
  EXPECT_EQ(row.blocks, 3u);
  EXPECT_EQ(row.end_reason, EndReason::end_of_data);
  EXPECT_TRUE(has_run_files());
}

TEST_F(SinkList, ASinkThatCannotBeginARunEndsItEverywhereWithItsReason) {
  // The refusing sink stands in the middle, so one run shows both sides: the sink before it has a
  // run to end, the one after it must never be asked.
  auto list = runs({{}, {.refuses_runs = true}, {}});
  auto writer = list->begin_run("daq-1", "192.0.2.11", {}, false);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), "the sink refuses runs");
  EXPECT_EQ(logs_[0].end, EndReason::storage_failed) << "the sink before it kept its run open";
  EXPECT_EQ(logs_[0].end_error, "the sink refuses runs");
  EXPECT_EQ(logs_[2].runs, 0) << "the sink after it began a run";
  const store::RunRecord row = only_row();
  EXPECT_EQ(row.end_reason, EndReason::storage_failed);
  EXPECT_EQ(row.error, "the sink refuses runs");
  EXPECT_EQ(row.blocks, 0u);
}

TEST_F(SinkList, ASinkKeepingTheRunsIsWhatTheCatalogCounts) {
  // The keeper comes second and withdraws one block of three, so a row of 2 blocks can only come
  // from its record, not from the number handed over.
  auto list = runs({{}, {.keeps_runs = true, .lost_at_end = 1}});
  auto writer = list->begin_run("daq-1", "192.0.2.11", {}, false);
  ASSERT_TRUE(writer) << writer.error();
  stream(*writer.value(), 3);
  EXPECT_EQ(logs_[0].blocks, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(logs_[1].blocks, (std::vector<int>{0, 1, 2}));
  const store::RunRecord row = only_row();
  EXPECT_EQ(row.blocks, 2u) << "the catalog counts what was handed over, not what the keeper kept";
  EXPECT_EQ(row.error, "1 refused by the sink");
  EXPECT_FALSE(has_run_files()) << "run files written beside a sink that keeps the runs";
}

#ifdef MIRVO_WITH_NATS
// A reload that changes a sink's table is refused with every key it changes.
struct SinkReload {
  const char *name;
  const char *running, *fresh;  // the sink tables of each file
  // Compared as a whole vector, so the order of the keys counts as well.
  std::vector<std::string> keys;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const SinkReload &reload, std::ostream *out) { *out << reload.name; }

class SinkRestartKeys : public ::testing::TestWithParam<SinkReload> {};

TEST_P(SinkRestartKeys, NameEveryChangeOfASinkTable) {
  const auto running = parse_config(GetParam().running, "running.toml");
  const auto fresh = parse_config(GetParam().fresh, "fresh.toml");
  // Both texts must parse before the next line dereferences the two configs.
  ASSERT_TRUE(running.config && fresh.config);
  EXPECT_EQ(restart_keys(*running.config, *fresh.config), GetParam().keys);
}

constexpr const char *kNats = "[nats]\nservers = [\"nats://192.0.2.21:4222\"]\n";

// A table that appears or goes is named once as a whole, while a changed one is named key by key.
// The order is not that of the text: DiscardAndMaxBytes writes discard first but expects
// nats.max_bytes first. LeaseTimes has the same group and member on both sides, so only the lease
// keys are expected. Each name becomes part of a test's name and must be unique, with no spaces.
INSTANTIATE_TEST_SUITE_P(
    , SinkRestartKeys,
    ::testing::Values(SinkReload{"Unchanged", kNats, kNats, {}},
                      SinkReload{"TableAdded", "", kNats, {"[nats]"}},
                      SinkReload{"TableRemoved", kNats, "", {"[nats]"}},
                      SinkReload{"ServersAndLocal",
                                 kNats,
                                 "[nats]\nservers = [\"nats://192.0.2.22:4222\"]\nlocal = false\n",
                                 {"nats.servers", "nats.local"}},
                      SinkReload{
                          "DiscardAndMaxBytes",
                          kNats,
                          "[nats]\nservers = [\"nats://192.0.2.21:4222\"]\ndiscard = \"old\"\n"
                          "max_bytes = \"1GiB\"\n",
                          {"nats.max_bytes", "nats.discard"}},
                      SinkReload{"GroupJoined",
                                 kNats,
                                 "[nats]\nservers = [\"nats://192.0.2.21:4222\"]\n"
                                 "group = \"hall-a\"\nmember = \"m4\"\n",
                                 {"nats.group", "nats.member"}},
                      SinkReload{"LeaseTimes",
                                 "[nats]\nservers = [\"nats://192.0.2.21:4222\"]\n"
                                 "group = \"hall-a\"\nmember = \"m4\"\n",
                                 "[nats]\nservers = [\"nats://192.0.2.21:4222\"]\n"
                                 "group = \"hall-a\"\nmember = \"m4\"\nlease_timeout = 6\n"
                                 "lease_renew = 2\n",
                                 {"nats.lease_timeout", "nats.lease_renew"}}),
    [](const auto &param) { return std::string(param.param.name); });
#endif

}  // namespace
}  // namespace mirvo::service
