#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

constexpr uint64_t kBlocks = 5;
const RunMetadata kMetadata{{"sample", "Fe3O4"}, {"temperature_k", 4.2}};

// A service process that appends kBlocks blocks, says so on the pipe, and
// waits to be killed.
[[noreturn]] void append_then_wait(const StoreSettings &settings, int ready) {
  auto store = Store::open(settings);
  if (!store) ::_exit(2);
  auto writer = (*store)->begin_run("daq-1", "192.0.2.11", kMetadata);
  if (!writer) ::_exit(3);
  for (uint64_t i = 0; i < kBlocks; ++i)
    if (!(*writer)->append(payload(i), 0)) ::_exit(4);
  const char done = 'k';
  if (::write(ready, &done, 1) != 1) ::_exit(5);
  ::sleep(30);
  ::_exit(6);
}

TEST(Recovery, KilledServiceRunIsClosedAsInterruptedWithTheBlocksOnDisk) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  StoreSettings settings;
  settings.data_dir = dir.path() / "data";
  settings.rotate_bytes = 3 * kPayloadSize;
  settings.sync = SyncPolicy::interval;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) append_then_wait(settings, ready[1]);
  ::close(ready[1]);
  pollfd wait_for{ready[0], POLLIN, 0};
  char done = 0;
  const bool appended = ::poll(&wait_for, 1, 20'000) == 1 && ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(appended) << "the child did not append its blocks, exit status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));

  // Killed in the middle of the next block.
  RunRecord started;
  started.producer = "daq-1";
  {
    auto before = read_catalog(settings.data_dir);
    ASSERT_TRUE(before.ok()) << before.error();
    ASSERT_EQ(before->size(), 1u);
    EXPECT_FALSE(before->front().ended_ns.has_value());
    started = before->front();
  }
  const auto folder = run_folder(settings, started);
  const auto last = folder / "run-1.1.dat";
  std::ofstream(last, std::ios::binary | std::ios::app) << std::string(1000, 'p');

  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_EQ((*store)->recovered().size(), 1u);
  auto runs = (*store)->runs();
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  const RunRecord &run = runs->front();
  EXPECT_EQ(run.end_reason, EndReason::interrupted);
  EXPECT_EQ(run.blocks, kBlocks);
  EXPECT_EQ(run.bytes, kBlocks * kPayloadSize);
  EXPECT_EQ(run.files, 2u);
  ASSERT_TRUE(run.ended_ns.has_value());
  EXPECT_GE(*run.ended_ns, run.started_ns);
  EXPECT_EQ(run.error, "cut off a partial block of 1000 bytes");
  EXPECT_EQ(run.metadata, kMetadata);

  EXPECT_TRUE(holds_blocks(folder / "run-1.dat", 0, 3));
  EXPECT_TRUE(holds_blocks(last, 3, 2));
  auto json = json_fields(folder / "run-1.json");
  EXPECT_EQ(json["end_reason"], "\"interrupted\"");
  EXPECT_EQ(json["blocks"], std::to_string(kBlocks));
  EXPECT_EQ(json["files"], "2");
  // Rewritten from the catalog's row.
  EXPECT_EQ(json["metadata"], R"({"sample": "Fe3O4", "temperature_k": 4.2})");

  auto next = (*store)->begin_run("daq-1", "192.0.2.11");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ((*next)->record().run, 2u);
}

// The catalog is a file others can edit; an open row whose producer is not a
// path component must not lead recovery out of the data directory.
TEST(Recovery, OpenRowWithAPathForAProducerTouchesNothingOutside) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  StoreSettings settings;
  settings.data_dir = dir.path() / "data";
  { ASSERT_TRUE(Store::open(settings).ok()); }
  RunRecord hostile;
  hostile.producer = "../outside";
  hostile.started_ns = 1'800'000'000'000'000'000;
  const auto victim = run_folder(settings, hostile) / "run-1.dat";
  std::filesystem::create_directories(victim.parent_path());
  std::ofstream(victim, std::ios::binary) << std::string(1000, 'v');

  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((settings.data_dir / "catalog.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt *insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO runs (producer, run, started, started_ns, address) "
                               "VALUES (?1, 1, '2027-01-15T08:00:00.000000000Z', ?2, x'00')",
                               -1, &insert, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(insert, 1, hostile.producer.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 2, hostile.started_ns);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(insert);
  sqlite3_close(db);

  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_EQ((*store)->recovered().size(), 1u);
  const RunRecord &run = (*store)->recovered().front();
  EXPECT_EQ(run.end_reason, EndReason::interrupted);
  EXPECT_EQ(run.error, "invalid producer name; its files were not examined");
  EXPECT_EQ(std::filesystem::file_size(victim), 1000u);
  EXPECT_FALSE(std::filesystem::exists(victim.parent_path() / "run-1.json"));
}

}  // namespace
}  // namespace mirvo::store::test
