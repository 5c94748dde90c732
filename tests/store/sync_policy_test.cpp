// How often a run's data file is synced under each sync policy, counted at
// the file itself: a policy that syncs less than it promises leaves blocks
// a power cut takes, and nothing else a test reads would show it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "file_sync_counter.h"
#include "host_process.h"
#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBlocks = 32;

struct Policy {
  const char *name;
  Format format;
  SyncPolicy sync;
};

std::filesystem::path data_file(const StoreSettings &settings, const RunRecord &run) {
  const std::string base = "run-" + std::to_string(run.run);
  return run_folder(settings, run) / (base + (settings.format == Format::hdf5 ? ".h5" : ".dat"));
}

void PrintTo(const Policy &policy, std::ostream *out) { *out << policy.name; }

class DataFileSyncs : public ::testing::TestWithParam<Policy> {};

TEST_P(DataFileSyncs, AreAsManyAsThePolicyPromisesAndTheEndSyncsWhatIsLeft) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary folder";
  StoreSettings settings;
  settings.data_dir = dir.path() / "data";
  settings.format = GetParam().format;
  settings.sync = GetParam().sync;
  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  auto begun = (*store)->begin_run("daq-1", "192.0.2.11");
  ASSERT_TRUE(begun.ok()) << begun.error();
  RunWriter &writer = **begun;
  const auto file = data_file(settings, writer.record());
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  const uint64_t at_start = syncs_of(file);

  const auto began = Clock::now();
  for (uint64_t i = 0; i < kBlocks; ++i) {
    const Status status = writer.append(payload(i), 0);
    ASSERT_TRUE(status.ok) << "block " << i << ": " << status.text;
  }
  const auto elapsed = Clock::now() - began;
  const uint64_t appended = syncs_of(file) - at_start;

  switch (GetParam().sync) {
    case SyncPolicy::block:
      EXPECT_EQ(appended, kBlocks)
          << "syncs of " << file << " over " << kBlocks << " appends with sync = \"block\"";
      break;
    case SyncPolicy::none:
      EXPECT_EQ(appended, 0u) << "syncs of " << file << " over " << kBlocks
                              << " appends with sync = \"none\"";
      break;
    case SyncPolicy::interval: {
      // About once a second, off the appending thread.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      EXPECT_LE(appended, static_cast<uint64_t>(seconds) + 1)
          << "syncs of " << file << " over " << kBlocks << " appends in " << seconds
          << " s with sync = \"interval\"";
      // The last block reaches the disk without another append behind it.
      EXPECT_TRUE(mirvo::test::eventually([&] { return syncs_of(file) > at_start; },
                                          std::chrono::seconds(10),
                                          "a sync of the run's file after its last append"));
      break;
    }
  }

  const uint64_t before_end = syncs_of(file);
  const Status finished = writer.finish(EndReason::end_of_data, {}, "");
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_GT(syncs_of(file), before_end) << "the run ended without a sync of " << file;
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DataFileSyncs,
    ::testing::Values(Policy{"raw_block", Format::raw, SyncPolicy::block},
                      Policy{"raw_interval", Format::raw, SyncPolicy::interval},
                      Policy{"raw_none", Format::raw, SyncPolicy::none},
                      Policy{"hdf5_block", Format::hdf5, SyncPolicy::block},
                      Policy{"hdf5_interval", Format::hdf5, SyncPolicy::interval},
                      Policy{"hdf5_none", Format::hdf5, SyncPolicy::none}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::store::test
