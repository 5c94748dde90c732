#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "hdf5_file_reader.h"
#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

// A tiny tmpfs of this process's own, in a private mount namespace.
class TinyDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "cannot make a private mount namespace (needs root): "
                   << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
    settings_.data_dir = dir_.path() / "data";
    settings_.sync = SyncPolicy::block;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Fills the disk with a file that can be removed to make room again.
  std::filesystem::path filler(std::size_t bytes) {
    const auto path = dir_.path() / "filler";
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'f');
    return path;
  }

  // Appends blocks from `next` on until the disk is full.
  Status append_until_full(RunWriter &writer, uint64_t &next) {
    for (int i = 0; i < 1000; ++i) {
      Status status = writer.append(payload(next), 0);
      if (!status) return status;
      ++next;
    }
    return Status::success();
  }

  TempDir dir_;
  StoreSettings settings_;
  bool mounted_ = false;
};

struct DiskFormat {
  const char *name;
  Format format;
  const char *extension;
};

void PrintTo(const DiskFormat &format, std::ostream *out) { *out << format.name; }

class FullDisk : public TinyDisk, public ::testing::WithParamInterface<DiskFormat> {};

TEST_P(FullDisk, FailsTheAppendWholeAndTheRetryAfterSpaceReturnsStoresIt) {
  settings_.format = GetParam().format;
  settings_.hdf5.chunk_blocks = 4;  // HDF5 rows written four at a time
  auto store = Store::open(settings_);
  ASSERT_TRUE(store.ok()) << store.error();
  auto begun = (*store)->begin_run("daq-1", "192.0.2.11");
  ASSERT_TRUE(begun.ok()) << begun.error();
  RunWriter &writer = **begun;
  const auto room = filler(256 * 1024);

  uint64_t next = 0;
  Status full = append_until_full(writer, next);
  ASSERT_FALSE(full.ok) << "the 1 MiB disk never filled";
  const auto folder = run_folder(settings_, writer.record());
  const auto file = folder / (std::string("run-1.") + GetParam().extension);
  EXPECT_EQ(full.error_number, ENOSPC);
  EXPECT_EQ(full.text, "cannot write " + file.string() + ": No space left on device");
  EXPECT_GT(next, 0u);
  EXPECT_EQ(writer.record().blocks, next);
  if (GetParam().format == Format::raw) {
    EXPECT_EQ(std::filesystem::file_size(file), next * kPayloadSize) << "a partial block stayed";
  }

  // The same block again, once there is room.
  EXPECT_FALSE(writer.append(payload(next), 0).ok) << "still full";
  std::filesystem::remove(room);
  const Status retried = writer.append(payload(next), 0);
  ASSERT_TRUE(retried.ok) << retried.text;
  ++next;

  // Full again, and the run ends for that reason while the disk stays full.
  full = append_until_full(writer, next);
  ASSERT_FALSE(full.ok);
  const Status finished = writer.finish(EndReason::storage_failed, {}, full.text);
  ASSERT_TRUE(finished.ok) << finished.text;

  if (GetParam().format == Format::raw) {
    EXPECT_TRUE(holds_blocks(file, 0, next));
  } else {
    Hdf5FileReader stored(file);
    ASSERT_TRUE(stored.opened()) << "the file closed on a full disk does not open";
    EXPECT_EQ(stored.rows("blocks"), next);
    EXPECT_EQ(stored.rows("arrival_ns"), next);
    for (uint64_t i = 0; i < next; ++i) EXPECT_EQ(stored.block(i), payload(i)) << "row " << i;
    EXPECT_EQ(stored.text("end_reason"), "storage-failed");
    EXPECT_EQ(stored.text("error"), full.text);
  }
  auto json = json_fields(folder / "run-1.json");
  EXPECT_EQ(json["end_reason"], "\"storage-failed\"");
  EXPECT_EQ(json["blocks"], std::to_string(next));
  auto runs = (*store)->runs("daq-1");
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().end_reason, EndReason::storage_failed);
  EXPECT_EQ(runs->front().blocks, next);
  EXPECT_EQ(runs->front().error, full.text);
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDisk,
                         ::testing::Values(DiskFormat{"raw", Format::raw, "dat"},
                                           DiskFormat{"hdf5", Format::hdf5, "h5"}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::store::test
