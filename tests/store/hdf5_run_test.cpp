#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "hdf5_file_reader.h"
#include "store_fixture.h"
#include "utc_time.h"

namespace mirvo::store::test {
namespace {

constexpr int64_t kFirstArrival = 1'766'300'000'000'000'000;

StoreSettings hdf5_settings(const TempDir &dir, uint32_t chunk_blocks, unsigned deflate_level,
                            SyncPolicy sync) {
  StoreSettings settings;
  settings.data_dir = dir.path() / "data";
  settings.format = Format::hdf5;
  settings.hdf5.chunk_blocks = chunk_blocks;
  settings.hdf5.deflate_level = deflate_level;
  settings.sync = sync;
  return settings;
}

std::filesystem::path h5_file(const StoreSettings &settings, const RunRecord &run) {
  return run_folder(settings, run) / ("run-" + std::to_string(run.run) + ".h5");
}

// Whether rows 0..count-1 hold blocks 0..count-1; says which differs.
::testing::AssertionResult rows_hold_blocks(const Hdf5FileReader &file, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (file.block(i) != payload(i)) return ::testing::AssertionFailure() << "row " << i;
  return ::testing::AssertionSuccess();
}

// The stamp number block i carries in these tests: far from 0, so that a row
// left unwritten (zeros) differs; every seventh stamp is broken.
uint64_t stamp_of(uint64_t i) { return i % 7 == 5 ? kBrokenStamp : 1'000'000 + i; }

// Whether `sequence` holds the stamps of blocks 0..count-1, and no more.
::testing::AssertionResult sequence_holds_stamps(const Hdf5FileReader &file, uint64_t count) {
  const std::vector<uint64_t> sequence = file.sequence();
  if (sequence.size() != count)
    return ::testing::AssertionFailure() << sequence.size() << " numbers for " << count << " rows";
  for (uint64_t i = 0; i < count; ++i)
    if (sequence[i] != stamp_of(i))
      return ::testing::AssertionFailure()
             << "row " << i << " has " << sequence[i] << ", expected " << stamp_of(i);
  return ::testing::AssertionSuccess();
}

// What HDF5's own command-line tool prints for a file, and its exit status;
// nullopt where the tool is not installed.
struct ToolOutput {
  int status;
  std::string text;
};
std::optional<ToolOutput> run_tool(const std::string &tool, const std::string &options,
                                   const std::filesystem::path &path) {
  const std::filesystem::path program = std::filesystem::path("/usr/bin") / tool;
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  const std::string command = program.string() + " " + options + " '" + path.string() + "' 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ToolOutput{-1, "cannot run " + command};
  ToolOutput output{0, ""};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.text.append(buffer, n);
  output.status = ::pclose(pipe);
  return output;
}

// Whether h5ls -r, h5dump -H and h5dump -A open the file and find its NeXus
// groups, so that any HDF5 reader opens it.
::testing::AssertionResult standard_tools_open(const std::filesystem::path &path) {
  for (const auto &[tool, options, wanted] :
       {std::tuple{"h5ls", "-r", "/entry/data/blocks"},
        std::tuple{"h5dump", "-H", "GROUP \"entry\""}, std::tuple{"h5dump", "-A", "\"NXdata\""}}) {
    const std::optional<ToolOutput> output = run_tool(tool, options, path);
    if (!output) continue;
    if (output->status != 0 || output->text.find(wanted) == std::string::npos)
      return ::testing::AssertionFailure()
             << tool << " " << options << " exited with status " << output->status
             << ", expected 0 and " << wanted << " in:\n"
             << output->text.substr(0, 2000);
  }
  return ::testing::AssertionSuccess();
}

// Whether the file holds no disk space past its end beyond a few blocks.
::testing::AssertionResult holds_no_room_past_its_end(const std::filesystem::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ::testing::AssertionFailure() << "no " << path;
  const auto allocated = static_cast<uint64_t>(info.st_blocks) * 512;
  if (allocated <= static_cast<uint64_t>(info.st_size) + 65536)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << allocated << " bytes held for a file of " << info.st_size;
}

struct Layout {
  const char *name;
  uint32_t chunk_blocks;
  unsigned deflate_level;
};

class Hdf5Layout : public ::testing::TestWithParam<Layout> {};

TEST_P(Hdf5Layout, FileHoldsEveryBlockItsArrivalTimeAndTheRunsFields) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings =
      hdf5_settings(dir, GetParam().chunk_blocks, GetParam().deflate_level, SyncPolicy::interval);
  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  // The producer's address text is any bytes, a zero among them.
  const std::string address("192.0.2.11\0\xff\"x", 14);
  auto begun = (*store)->begin_run("daq-1", address, {}, true);
  ASSERT_TRUE(begun.ok()) << begun.error();
  RunWriter &writer = **begun;
  // Two chunks and part of a third, which is left part-filled.
  const uint64_t kBlocks = 2 * uint64_t{GetParam().chunk_blocks} + 3;
  for (uint64_t i = 0; i < kBlocks; ++i) {
    const Status appended =
        writer.append(payload(i), kFirstArrival + static_cast<int64_t>(i), stamp_of(i));
    ASSERT_TRUE(appended.ok) << appended.text;
  }
  const Status finished = writer.finish(EndReason::end_of_data, {1, 2, 3, 4}, "");
  ASSERT_TRUE(finished.ok) << finished.text;
  const RunRecord &run = writer.record();

  Hdf5FileReader file(h5_file(settings, run));
  ASSERT_TRUE(file.opened());
  EXPECT_EQ(file.rows("blocks"), kBlocks);
  EXPECT_TRUE(rows_hold_blocks(file, kBlocks));
  const std::vector<int64_t> arrival = file.arrival_ns();
  ASSERT_EQ(arrival.size(), kBlocks);
  for (uint64_t i = 0; i < kBlocks; ++i)
    EXPECT_EQ(arrival[i], kFirstArrival + static_cast<int64_t>(i)) << "row " << i;

  EXPECT_EQ(file.text("producer"), "daq-1");
  EXPECT_EQ(file.text("address"), address);
  EXPECT_EQ(file.integer("run"), 1);
  EXPECT_EQ(file.integer("started_ns"), run.started_ns);
  EXPECT_EQ(file.integer("ended_ns"), run.ended_ns);
  EXPECT_EQ(file.text("started")->size(), std::string("2026-12-21T05:43:23.123456789Z").size());
  EXPECT_EQ(file.text("end_reason"), "end-of-data");
  EXPECT_EQ(file.integer("blocks"), static_cast<int64_t>(kBlocks));
  EXPECT_EQ(file.integer("lost"), 1);
  EXPECT_EQ(file.integer("duplicated"), 2);
  EXPECT_EQ(file.integer("reordered"), 3);
  EXPECT_EQ(file.integer("corrupt"), 4);
  EXPECT_EQ(file.text("error"), "");

  // The NeXus layout, with the datasets the flat names link to.
  EXPECT_EQ(file.text("NX_class"), "NXroot");
  EXPECT_EQ(file.text("file_name"), "run-1.h5");
  EXPECT_EQ(file.text("creator").value_or("").rfind("mirvod ", 0), 0u) << *file.text("creator");
  EXPECT_NE(file.text("HDF5_Version").value_or(""), "");
  EXPECT_EQ(file.text("file_time").value_or("").size(), file.text("started")->size());
  EXPECT_EQ(file.text("NX_class", "/entry"), "NXentry");
  EXPECT_EQ(file.text("title", "/entry"), "daq-1 run 1");
  EXPECT_EQ(file.integer("run_number", "/entry"), 1);
  EXPECT_EQ(file.text("start_time", "/entry"), iso_utc(run.started_ns));
  EXPECT_EQ(file.text("end_time", "/entry"), iso_utc(*run.ended_ns));
  EXPECT_EQ(file.text("end_reason", "/entry"), "end-of-data");
  EXPECT_EQ(file.integer("lost", "/entry"), 1);
  EXPECT_EQ(file.integer("duplicated", "/entry"), 2);
  EXPECT_EQ(file.integer("reordered", "/entry"), 3);
  EXPECT_EQ(file.integer("corrupt", "/entry"), 4);
  EXPECT_EQ(file.text("address", "/entry"), address);
  EXPECT_EQ(file.text("NX_class", "/entry/instrument"), "NXinstrument");
  EXPECT_EQ(file.text("NX_class", "/entry/instrument/daq-1"), "NXcollection");
  EXPECT_EQ(file.text("name", "/entry/instrument/daq-1"), "daq-1");
  EXPECT_EQ(file.text("NX_class", "/entry/data"), "NXdata");
  EXPECT_EQ(file.text("signal", "/entry/data"), "blocks");
  EXPECT_EQ(file.texts("axes", "/entry/data"), (std::vector<std::string>{"arrival_time", "."}));
  EXPECT_EQ(file.text("units", "/entry/data/arrival_time"), "ns");
  EXPECT_EQ(file.rows("/entry/data/blocks"), kBlocks);
  EXPECT_EQ(file.rows("/entry/data/arrival_time"), kBlocks);
  EXPECT_TRUE(sequence_holds_stamps(file, kBlocks));
  EXPECT_EQ(file.text("long_name", "/entry/data/sequence"), "stamp sequence number");
  const std::vector<std::string> described = file.attribute_names("/entry/data/sequence");
  EXPECT_NE(std::find(described.begin(), described.end(), "missing_value"), described.end());
  EXPECT_TRUE(standard_tools_open(h5_file(settings, run)));

  auto runs = (*store)->runs("daq-1");
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().blocks, kBlocks);
  EXPECT_EQ(runs->front().files, 1u);
  EXPECT_EQ(runs->front().end_reason, EndReason::end_of_data);
  // The sidecar names what a reader opens.
  auto json = json_fields(run_folder(settings, run) / "run-1.json");
  EXPECT_EQ(json["format"], "\"hdf5\"");
  EXPECT_EQ(json["files"], "1");
  EXPECT_EQ(json["data_files"], "[\"run-1.h5\"]");
  EXPECT_EQ(json["blocks"], std::to_string(kBlocks));
  EXPECT_FALSE(std::filesystem::exists(run_folder(settings, run) / "run-1.dat"));
  EXPECT_TRUE(holds_no_room_past_its_end(h5_file(settings, run)));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Hdf5Layout,
                         ::testing::Values(Layout{"uncompressed", 4, 0}, Layout{"deflate", 4, 6},
                                           Layout{"one_block_chunks", 1, 0},
                                           Layout{"chunks_of_several_batches", 150, 0}),
                         [](const auto &param) { return std::string(param.param.name); });

// A run whose blocks carry no stamps has no numbers to keep, whatever its
// appends pass: a `sequence` there would be made up.
TEST(Hdf5Stamps, RunWithoutStampsHasNoSequenceEvenWhenAppendsPassNumbers) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_settings(dir, 4, 0, SyncPolicy::none);
  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  auto begun = (*store)->begin_run("daq-1", "192.0.2.11");
  ASSERT_TRUE(begun.ok()) << begun.error();
  for (uint64_t i = 0; i < 6; ++i)
    ASSERT_TRUE((*begun)->append(payload(i), kFirstArrival, stamp_of(i)).ok);
  ASSERT_TRUE((*begun)->finish(EndReason::end_of_data, {}, "").ok);
  Hdf5FileReader file(h5_file(settings, (*begun)->record()));
  ASSERT_TRUE(file.opened());
  EXPECT_EQ(file.rows("/entry/data/blocks"), 6u);
  EXPECT_EQ(file.rows("/entry/data/sequence"), std::nullopt);
}

// A stamped run's block handed over without its number still gets its row,
// marked as having none.
TEST(Hdf5Stamps, StampedBlockAppendedWithoutItsNumberIsMarkedBroken) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_settings(dir, 4, 0, SyncPolicy::none);
  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  auto begun = (*store)->begin_run("daq-1", "192.0.2.11", {}, true);
  ASSERT_TRUE(begun.ok()) << begun.error();
  ASSERT_TRUE((*begun)->append(payload(0), kFirstArrival, 41).ok);
  ASSERT_TRUE((*begun)->append(payload(1), kFirstArrival).ok);
  ASSERT_TRUE((*begun)->finish(EndReason::end_of_data, {}, "").ok);
  Hdf5FileReader file(h5_file(settings, (*begun)->record()));
  ASSERT_TRUE(file.opened());
  EXPECT_EQ(file.sequence(), (std::vector<uint64_t>{41, kBrokenStamp}));
}

TEST(Hdf5Settings, OutOfRangeChunkOrDeflateIsRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Layout &bad :
       {Layout{"no rows", 0, 0}, Layout{"huge", 1u << 20, 0}, Layout{"deflate 10", 4, 10}}) {
    auto store =
        Store::open(hdf5_settings(dir, bad.chunk_blocks, bad.deflate_level, SyncPolicy::none));
    EXPECT_FALSE(store.ok()) << bad.name;
  }
}

TEST(Hdf5Threads, ProducersAppendingAtOnceWhileTheSyncerFlushesEachGetTheirWholeRun) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_settings(dir, 8, 0, SyncPolicy::interval);
  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  constexpr int kProducers = 4;
  constexpr uint64_t kBlocks = 400;
  std::vector<std::string> failures(kProducers);
  std::vector<RunRecord> records(kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      auto begun = (*store)->begin_run("daq-" + std::to_string(p), "192.0.2.11");
      if (!begun) {
        failures[p] = begun.error();
        return;
      }
      for (uint64_t i = 0; i < kBlocks && failures[p].empty(); ++i) {
        Status appended = (*begun)->append(payload(i), kFirstArrival + static_cast<int64_t>(i));
        if (!appended) failures[p] = appended.text;
        // Some appends meet the syncer's flush.
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      if (Status finished = (*begun)->finish(EndReason::end_of_data, {}, ""); !finished)
        failures[p] = finished.text;
      records[p] = (*begun)->record();
    });
  for (std::thread &thread : threads) thread.join();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(failures[p], "") << "producer " << p;
    Hdf5FileReader file(h5_file(settings, records[p]));
    ASSERT_TRUE(file.opened()) << "producer " << p;
    EXPECT_EQ(file.rows("blocks"), kBlocks);
    EXPECT_EQ(file.arrival_ns().size(), kBlocks);
    EXPECT_TRUE(rows_hold_blocks(file, kBlocks)) << "producer " << p;
  }
}

TEST(Hdf5Errors, AnUnreadableFileIsNamedInTheRunsErrorAndHdf5PrintsNothing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_settings(dir, 4, 0, SyncPolicy::none);
  std::filesystem::path path;
  {
    auto store = Store::open(settings);
    ASSERT_TRUE(store.ok()) << store.error();
    auto begun = (*store)->begin_run("daq-1", "192.0.2.11");
    ASSERT_TRUE(begun.ok()) << begun.error();
    ASSERT_TRUE((*begun)->append(payload(0), kFirstArrival).ok);
    path = h5_file(settings, (*begun)->record());
  }  // left open, as by a crash
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');

  ::testing::internal::CaptureStderr();
  auto store = Store::open(settings);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(printed, "");
  ASSERT_EQ((*store)->recovered().size(), 1u);
  const RunRecord &run = (*store)->recovered().front();
  EXPECT_EQ(run.end_reason, EndReason::interrupted);
  EXPECT_EQ(run.blocks, 0u);
  EXPECT_EQ(run.error.rfind("cannot open " + path.string() + ": ", 0), 0u) << run.error;
  EXPECT_GT(run.error.size(), ("cannot open " + path.string() + ": ").size());
}

// A service that appends `blocks` blocks, says so on the pipe, and waits to
// be killed.
[[noreturn]] void append_then_wait(const StoreSettings &settings, uint64_t blocks, int ready) {
  auto store = Store::open(settings);
  if (!store) ::_exit(2);
  auto writer = (*store)->begin_run("daq-1", "192.0.2.11", {}, true);
  if (!writer) ::_exit(3);
  for (uint64_t i = 0; i < blocks; ++i)
    if (!(*writer)->append(payload(i), kFirstArrival + static_cast<int64_t>(i), stamp_of(i)))
      ::_exit(4);
  const char done = 'k';
  if (::write(ready, &done, 1) != 1) ::_exit(5);
  ::sleep(30);
  ::_exit(6);
}

struct Kill {
  const char *name;
  SyncPolicy sync;
  uint64_t blocks;
};

class Hdf5Killed : public ::testing::TestWithParam<Kill> {};

TEST_P(Hdf5Killed, NextOpenMakesTheFileReadableWithTheBlocksItHolds) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_settings(dir, 4, 0, GetParam().sync);
  const uint64_t appended = GetParam().blocks;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) append_then_wait(settings, appended, ready[1]);
  ::close(ready[1]);
  pollfd wait_for{ready[0], POLLIN, 0};
  char done = 0;
  const bool written = ::poll(&wait_for, 1, 20'000) == 1 && ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(written) << "the child did not append its blocks, exit status " << status;

  auto before = read_catalog(settings.data_dir);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->size(), 1u);
  const auto path = h5_file(settings, before->front());
  EXPECT_FALSE(Hdf5FileReader(path).opened()) << "a killed writer's file opened as it was";

  auto store = Store::open(settings);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_EQ((*store)->recovered().size(), 1u);
  const RunRecord run = (*store)->recovered().front();
  EXPECT_EQ(run.end_reason, EndReason::interrupted);
  EXPECT_EQ(run.files, 1u);
  EXPECT_LE(run.blocks, appended);
  if (GetParam().sync == SyncPolicy::block) {
    EXPECT_EQ(run.blocks, appended);
    EXPECT_EQ(run.error, "");
  }
  EXPECT_EQ(run.bytes, run.blocks * kPayloadSize);

  Hdf5FileReader file(path);
  ASSERT_TRUE(file.opened()) << "recovery left the file unreadable";
  EXPECT_EQ(file.rows("blocks"), run.blocks);
  EXPECT_EQ(file.rows("arrival_ns"), run.blocks);
  EXPECT_TRUE(rows_hold_blocks(file, run.blocks));
  EXPECT_EQ(file.text("end_reason"), "interrupted");
  EXPECT_EQ(file.integer("blocks"), static_cast<int64_t>(run.blocks));
  EXPECT_EQ(file.text("end_reason", "/entry"), "interrupted");
  EXPECT_EQ(file.text("end_time", "/entry"), iso_utc(*run.ended_ns));
  EXPECT_EQ(file.rows("/entry/data/blocks"), run.blocks);
  EXPECT_TRUE(sequence_holds_stamps(file, run.blocks)) << "after recovery";
  EXPECT_TRUE(standard_tools_open(path)) << "after recovery";
  EXPECT_TRUE(holds_no_room_past_its_end(path)) << "the room the killed writer held stayed held";
  auto json = json_fields(run_folder(settings, run) / "run-1.json");
  EXPECT_EQ(json["format"], "\"hdf5\"");
  EXPECT_EQ(json["data_files"], "[\"run-1.h5\"]");

  auto runs = (*store)->runs();
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().blocks, run.blocks);
  auto next = (*store)->begin_run("daq-1", "192.0.2.11");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ((*next)->record().run, 2u);
}

// Synced at every block, all are there; never synced, what is there is whole.
INSTANTIATE_TEST_SUITE_P(Syncs, Hdf5Killed,
                         ::testing::Values(Kill{"synced_every_block", SyncPolicy::block, 9},
                                           Kill{"never_synced", SyncPolicy::none, 300}),
                         [](const auto &param) { return std::string(param.param.name); });

// A writer in a process of its own (a reader in the writer's process shares
// its open file): appends `first` blocks and flushes, then on a byte from
// `go` `second` more, then on another ends the run; a byte on `ready` after
// each step.
[[noreturn]] void write_in_steps(const StoreSettings &settings, uint64_t first, uint64_t second,
                                 int go, int ready) {
  auto store = Store::open(settings);
  if (!store) ::_exit(2);
  auto writer = (*store)->begin_run("daq-1", "192.0.2.11", {}, true);
  if (!writer) ::_exit(3);
  const char done = 'k';
  char step = 0;
  uint64_t i = 0;
  for (const uint64_t count : {first, second}) {
    for (const uint64_t end = i + count; i < end; ++i)
      if (!(*writer)->append(payload(i), kFirstArrival + static_cast<int64_t>(i), stamp_of(i)))
        ::_exit(4);
    if (!(*writer)->flush() || ::write(ready, &done, 1) != 1 || ::read(go, &step, 1) != 1)
      ::_exit(5);
  }
  if (!(*writer)->finish(EndReason::end_of_data, {}, "") || ::write(ready, &done, 1) != 1)
    ::_exit(6);
  ::_exit(0);
}

TEST(Hdf5OpenRun, AnOpenRunSaysItIsOpenAndItsCountIsTheExtentReadersSee) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_settings(dir, 4, 0, SyncPolicy::none);
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) write_in_steps(settings, 6, 5, go[0], ready[1]);
  ::close(go[0]);
  ::close(ready[1]);
  const auto wait_for_step = [&] {
    pollfd wait_for{ready[0], POLLIN, 0};
    char done = 0;
    return ::poll(&wait_for, 1, 20'000) == 1 && ::read(ready[0], &done, 1) == 1;
  };
  const std::filesystem::path path = dir.path() / "data" / "daq-1";
  std::filesystem::path file_path;
  for (const uint64_t rows : {uint64_t{6}, uint64_t{11}}) {
    ASSERT_TRUE(wait_for_step()) << "the writer did not flush " << rows << " blocks";
    if (file_path.empty())
      for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.path().extension() == ".h5") file_path = entry.path();
    {
      Hdf5FileReader file(file_path, true);
      ASSERT_TRUE(file.opened()) << "an SWMR reader did not open " << file_path;
      EXPECT_EQ(file.text("end_reason"), "open");
      EXPECT_EQ(file.text("ended"), "");
      EXPECT_EQ(file.text("end_reason", "/entry"), "open");
      EXPECT_EQ(file.text("end_time", "/entry"), "");
      EXPECT_EQ(file.rows("/entry/data/blocks"), rows);
      EXPECT_EQ(file.integer("blocks"), static_cast<int64_t>(rows))
          << "the count is not the extent";
      EXPECT_TRUE(rows_hold_blocks(file, rows));
      EXPECT_TRUE(sequence_holds_stamps(file, rows)) << "while open";
    }
    const char next = 'n';
    ASSERT_EQ(::write(go[1], &next, 1), 1);
  }
  EXPECT_TRUE(wait_for_step()) << "the writer did not end the run";
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer exit status " << status;
  Hdf5FileReader file(file_path);
  ASSERT_TRUE(file.opened());
  EXPECT_EQ(file.text("end_reason", "/entry"), "end-of-data");
  EXPECT_EQ(file.integer("blocks"), 11);
  EXPECT_TRUE(sequence_holds_stamps(file, 11));
}

}  // namespace
}  // namespace mirvo::store::test
