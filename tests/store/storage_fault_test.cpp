// A run's file removed or cut by someone else while it is written: the run
// ends storage-failed, counting only what is left on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hdf5_file_reader.h"
#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

enum class Fault { removed, cut };

struct FaultCase {
  const char *name;
  Format format;
  Fault fault;
  bool found_at_end;     // no append after the fault: finish notices it
  uint64_t blocks_left;  // of the 10 appended
  uint32_t files_left;
  const char *data_files;  // the sidecar's list
  const char *says;        // in the run's error, after the file's path
};

class RunFileFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RunFileFault, EndsTheRunStorageFailedWithWhatIsLeftOnDisk) {
  const FaultCase &c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  StoreSettings settings;
  settings.data_dir = dir.path() / "data";
  settings.format = c.format;
  settings.rotate_bytes = 4 * kPayloadSize;  // raw: 4 + 4 + 2 blocks
  settings.hdf5.chunk_blocks = 4;
  settings.sync = SyncPolicy::none;
  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  auto begun = (*store)->begin_run("daq-1", "192.0.2.11");
  ASSERT_TRUE(begun.ok()) << begun.error();
  RunWriter &writer = **begun;
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(writer.append(payload(i), 0).ok) << "block " << i;
  ASSERT_TRUE(writer.flush().ok);

  const auto folder = run_folder(settings, writer.record());
  const auto file = folder / (c.format == Format::hdf5 ? "run-1.h5" : "run-1.2.dat");
  if (c.fault == Fault::removed)
    ASSERT_EQ(::unlink(file.c_str()), 0);
  else  // raw: a block and a half left; HDF5: half the file
    ASSERT_EQ(
        ::truncate(file.c_str(), c.format == Format::hdf5
                                     ? static_cast<off_t>(std::filesystem::file_size(file) / 2)
                                     : static_cast<off_t>(kPayloadSize * 3 / 2)),
        0);
  const std::string says = file.string() + c.says;

  std::string error;
  if (!c.found_at_end) {
    // Noticed at the next append; retrying does not mend it.
    const Status failed = writer.append(payload(10), 0);
    ASSERT_FALSE(failed.ok) << "the next append did not notice";
    EXPECT_TRUE(failed.lasting) << failed.text;
    EXPECT_EQ(failed.text.rfind(says, 0), 0u) << failed.text;
    const Status again = writer.append(payload(10), 0);
    EXPECT_EQ(again.text, failed.text);
    error = failed.text;
  }
  const Status finished = writer.finish(EndReason::end_of_data, {}, error);
  ASSERT_TRUE(finished.ok) << finished.text;

  auto runs = (*store)->runs("daq-1");
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  const RunRecord &run = runs->front();
  EXPECT_EQ(run.end_reason, EndReason::storage_failed);
  EXPECT_EQ(run.blocks, c.blocks_left);
  EXPECT_EQ(run.bytes, c.blocks_left * kPayloadSize);
  EXPECT_EQ(run.files, c.files_left);
  EXPECT_EQ(run.error.find(says), 0u) << run.error;
  EXPECT_EQ(run.error.find(says, 1), std::string::npos) << "said twice: " << run.error;
  auto json = json_fields(folder / "run-1.json");
  EXPECT_EQ(json["end_reason"], "\"storage-failed\"");
  EXPECT_EQ(json["blocks"], std::to_string(c.blocks_left));
  EXPECT_EQ(json["data_files"], c.data_files);
  if (c.format == Format::raw) {
    EXPECT_TRUE(holds_blocks(folder / "run-1.dat", 0, 4));
    EXPECT_TRUE(holds_blocks(folder / "run-1.1.dat", 4, 4));
    if (c.fault == Fault::cut) {
      EXPECT_TRUE(holds_blocks(file, 8, 1)) << "the partial block stayed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunFileFault,
    ::testing::Values(
        FaultCase{"raw_removed", Format::raw, Fault::removed, false, 8, 2,
                  "[\"run-1.dat\", \"run-1.1.dat\"]", " was removed while written: 2 blocks lost"},
        FaultCase{"raw_cut", Format::raw, Fault::cut, false, 9, 3,
                  "[\"run-1.dat\", \"run-1.1.dat\", \"run-1.2.dat\"]",
                  " was cut to 24558 bytes while written (32744 written): 1 block lost"},
        FaultCase{"raw_removed_before_the_end", Format::raw, Fault::removed, true, 8, 2,
                  "[\"run-1.dat\", \"run-1.1.dat\"]", " was removed while written: 2 blocks lost"},
        FaultCase{"hdf5_removed", Format::hdf5, Fault::removed, false, 0, 0, "[]",
                  " was removed while written: 10 blocks lost"},
        FaultCase{"hdf5_cut", Format::hdf5, Fault::cut, false, 0, 0, "[]", " was cut to "},
        FaultCase{"hdf5_removed_before_the_end", Format::hdf5, Fault::removed, true, 0, 0, "[]",
                  " was removed while written: 10 blocks lost"}),
    [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace mirvo::store::test
