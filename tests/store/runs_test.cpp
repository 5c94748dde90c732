/*
 * Exercises runs from begin through append to finish on real files in a temporary folder, then
 * compares the writer's record with the catalog, the sidecar and the data files. The Runs fixture
 * supplies the settings and small helpers that open a store, begin a run and append numbered
 * payloads. Tests that reopen a store let the first one go out of scope beforehand, because a data
 * directory admits one store at a time. Two parameterized suites reuse the fixture for producer
 * names that must be refused and for addresses made of awkward bytes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <set>
#include <thread>

#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

using Writer = std::unique_ptr<RunWriter>;

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // path.
    ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
    settings_.data_dir = dir_.path() / "data";
    settings_.rotate_bytes = 3 * kPayloadSize;  // three blocks a file
  }

  // Returns null after recording the failure, since ASSERT cannot be used in a function that
  // returns a value. Callers assert on the pointer before they use it.
  std::unique_ptr<Store> open() {
    auto store = Store::open(settings_);
    EXPECT_TRUE(store.ok()) << store.error();
    return store ? std::move(store).value() : nullptr;
  }

  Writer begin(Store &store, std::string_view producer, std::string_view address = "10.0.0.1") {
    auto writer = store.begin_run(producer, address);
    EXPECT_TRUE(writer.ok()) << writer.error();
    return writer ? std::move(writer).value() : nullptr;
  }

  // Block i carries payload(i), which lets holds_blocks tell later which blocks a file has and in
  // what order. A failed ASSERT leaves only this helper; the calling test goes on.
  static void append(RunWriter &writer, uint64_t first, uint64_t count) {
    for (uint64_t i = first; i < first + count; ++i) {
      const Status status = writer.append(payload(i), 0);
      ASSERT_TRUE(status.ok) << status.text;
    }
  }

  // Outlives the stores and writers, which are locals of the test bodies and are destroyed before
  // the fixture's members.
  TempDir dir_;
  StoreSettings settings_;
};

TEST_F(Runs, ACatalogOnlyRunHasItsRowAndNumberButNoFiles) {
  auto store = open();
  ASSERT_TRUE(store);
  // Takes number 1 with an ordinary run first, to show that catalog-only runs draw from the same
  // sequence.
  Writer local = begin(*store, "daq-1");
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->finish(EndReason::end_of_data, {}, "").ok);
  auto begun = store->begin_catalog_run("daq-1", "10.0.0.1");
  ASSERT_TRUE(begun.ok()) << begun.error();
  Writer writer = std::move(begun).value();
  append(*writer, 0, 5);
  // The counts are lost, duplicated, reordered and corrupt, in that order, so this reports one
  // duplicate.
  const Status finished = writer->finish(EndReason::closed, {0, 1, 0, 0}, "gone");
  ASSERT_TRUE(finished.ok) << finished.text;

  EXPECT_FALSE(std::filesystem::exists(run_folder(settings_, writer->record()) / "run-2.dat"));
  EXPECT_FALSE(std::filesystem::exists(run_folder(settings_, writer->record()) / "run-2.json"));
  auto runs = store->runs("daq-1");
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 2u);
  const RunRecord &row = runs->back();
  EXPECT_EQ(row.run, 2u) << "numbered after the local runs";
  EXPECT_EQ(row.blocks, 5u);
  EXPECT_EQ(row.bytes, 5 * kPayloadSize);
  // Five blocks would fill two files at three a file; here they are counted but none is written.
  EXPECT_EQ(row.files, 0u);
  EXPECT_EQ(row.end_reason, EndReason::closed);
  EXPECT_EQ(row.counts.duplicated, 1u);
  EXPECT_EQ(row.error, "gone");
}

TEST_F(Runs, ACatalogOnlyRunLeftOpenIsRecoveredWithTheCountItsRowKept) {
  RunRecord open_run;
  {
    auto store = open();
    ASSERT_TRUE(store);
    auto begun = store->begin_catalog_run("daq-1", "10.0.0.1");
    ASSERT_TRUE(begun.ok()) << begun.error();
    Writer writer = std::move(begun).value();
    append(*writer, 0, 5);
    open_run = writer->record();
    // The writer has taken 5 blocks, but the row is told that 3 were kept. With no files to
    // measure, recovery can only go by the row, so it must report 3 and not 5.
    ASSERT_TRUE(store->record_kept(open_run, 3).ok);
    ASSERT_TRUE(store->record_kept(open_run, 2).ok) << "a smaller count changes nothing";
  }  // killed: never finished
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->recovered().size(), 1u);
  const RunRecord &row = store->recovered().front();
  EXPECT_EQ(row.end_reason, EndReason::interrupted);
  EXPECT_EQ(row.blocks, 3u);
  EXPECT_EQ(row.bytes, 3 * kPayloadSize);
  EXPECT_EQ(row.files, 0u);
  EXPECT_FALSE(std::filesystem::exists(run_folder(settings_, open_run) / "run-1.json"));
}

TEST_F(Runs, RotatedFilesHoldEveryBlockInOrderAndTheSidecarSaysSo) {
  auto store = open();
  ASSERT_TRUE(store);
  Writer writer = begin(*store, "daq-1");
  ASSERT_TRUE(writer);
  // Seven blocks at three a file rotate twice: 0 to 2, 3 to 5, and 6 alone in the third file.
  append(*writer, 0, 7);
  EXPECT_EQ(writer->record().files, 3u);
  // A copy from before finish; its start time locates the folder and is compared with the finished
  // sidecar below.
  const RunRecord open_run = writer->record();
  const auto folder = run_folder(settings_, open_run);
  const auto sidecar = folder / "run-1.json";
  EXPECT_EQ(json_fields(sidecar)["end_reason"], "null") << "the sidecar is written at the start";

  const Status finished = writer->finish(EndReason::end_of_data, {1, 2, 3, 4}, "");
  ASSERT_TRUE(finished.ok) << finished.text;

  EXPECT_TRUE(holds_blocks(folder / "run-1.dat", 0, 3));
  EXPECT_TRUE(holds_blocks(folder / "run-1.1.dat", 3, 3));
  EXPECT_TRUE(holds_blocks(folder / "run-1.2.dat", 6, 1));
  EXPECT_FALSE(std::filesystem::exists(folder / "run-1.3.dat"));
  // The temporary name must not be left beside the finished sidecar.
  EXPECT_FALSE(std::filesystem::exists(folder / "run-1.json.tmp"));

  auto json = json_fields(sidecar);
  ASSERT_FALSE(json.empty()) << "the sidecar is not valid JSON: " << file_bytes(sidecar);
  const std::map<std::string, std::string> expected = {
      {"producer", "\"daq-1\""},
      {"address", "\"10.0.0.1\""},
      {"run", "1"},
      {"blocks", "7"},
      {"bytes", std::to_string(7 * kPayloadSize)},
      {"end_reason", "\"end-of-data\""},
      {"format", "\"raw\""},
      {"files", "3"},
      {"data_files", "[\"run-1.dat\", \"run-1.1.dat\", \"run-1.2.dat\"]"},
      {"lost", "1"},
      {"duplicated", "2"},
      {"reordered", "3"},
      {"corrupt", "4"},
      {"error", "\"\""},
      {"started_ns", std::to_string(open_run.started_ns)},
  };
  // The values are raw JSON text, which is why strings carry their own quotes while numbers do
  // not.
  for (const auto &[key, value] : expected) EXPECT_EQ(json[key], value) << key;
  // The folder is named after the day the run started. Twelve characters cover the opening quote,
  // the ten of the date and the T.
  EXPECT_EQ(json["started"].substr(0, 12), "\"" + folder.filename().string() + "T");
  EXPECT_NE(json["ended"], "null");
}

TEST_F(Runs, NumbersGrowPerProducerAndSurviveReopening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    // The first producer takes 1 and 2, while the other starts its own sequence at 1.
    for (const char *producer : {"daq-1", "daq-1", "daq_2.b"}) {
      Writer writer = begin(*store, producer);
      ASSERT_TRUE(writer);
      append(*writer, 0, 1);
      ASSERT_TRUE(writer->finish(EndReason::closed, {}, "").ok);
    }
  }
  auto store = open();
  ASSERT_TRUE(store);
  // Runs that were finished properly leave nothing to recover.
  EXPECT_TRUE(store->recovered().empty());
  Writer writer = begin(*store, "daq-1");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->record().run, 3u);
  ASSERT_TRUE(writer->finish(EndReason::timeout, {}, "no data for 30 s").ok);

  auto runs = store->runs();
  ASSERT_TRUE(runs.ok()) << runs.error();
  std::vector<std::pair<std::string, uint64_t>> keys;
  for (const RunRecord &r : *runs) keys.emplace_back(r.producer, r.run);
  // Sorted by producer and then by number: run 3 of daq-1 began last but comes before daq_2.b.
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"daq-1", 1}, {"daq-1", 2}, {"daq-1", 3}, {"daq_2.b", 1}};
  EXPECT_EQ(keys, expected);
  auto one = store->runs("daq_2.b");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().blocks, 1u);
}

// Numbers shared with other stores: given by the source, which hears the
// catalog's own highest; one the catalog has, or none at all, begins no run.
class GivenNumbers final : public RunNumbers {
 public:
  Result<uint64_t> take(std::string_view, uint64_t highest) override {
    highests.push_back(highest);
    // In this fake, 0 stands for a source that cannot be reached.
    if (next == 0) return Status::failure(EIO, "the group's bucket cannot be reached");
    return next;
  }
  uint64_t next = 0;
  // What the store passed as the catalog's highest number, one entry a call, including calls whose
  // run was then refused.
  std::vector<uint64_t> highests;
};

TEST_F(Runs, NumbersFromASharedSourceAreKeptAndNeverTakenTwice) {
  auto store = open();
  ASSERT_TRUE(store);
  Writer first = begin(*store, "daq-1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->finish(EndReason::closed, {}, "").ok);
  GivenNumbers numbers;
  // The store gets a bare pointer to a local of this test, which is taken back with nullptr
  // further down.
  store->use_run_numbers(&numbers);
  numbers.next = 7;
  Writer given = begin(*store, "daq-1");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->record().run, 7u);
  append(*given, 0, 1);
  ASSERT_TRUE(given->finish(EndReason::end_of_data, {}, "").ok);
  EXPECT_TRUE(holds_blocks(run_folder(settings_, given->record()) / "run-7.dat", 0, 1));

  // The source still answers 7, which the catalog already has, so the run must be refused and not
  // share the number.
  auto again = store->begin_run("daq-1", "10.0.0.1");
  EXPECT_FALSE(again.ok()) << "run 7 of daq-1 begun twice";
  numbers.next = 0;
  auto unreachable = store->begin_run("daq-1", "10.0.0.1");
  ASSERT_FALSE(unreachable.ok()) << "a run numbered without its source";
  EXPECT_NE(unreachable.error().find("cannot be reached"), std::string::npos)
      << unreachable.error();
  // One call for each of the three begins: the highest was 1 after the local run, then 7, and
  // still 7 because the refused begin added no row.
  EXPECT_EQ(numbers.highests, (std::vector<uint64_t>{1, 7, 7}));

  auto runs = store->runs("daq-1");
  ASSERT_TRUE(runs.ok()) << runs.error();
  std::vector<uint64_t> numbered;
  for (const RunRecord &r : *runs) numbered.push_back(r.run);
  EXPECT_EQ(numbered, (std::vector<uint64_t>{1, 7}));
  store->use_run_numbers(nullptr);
  Writer local = begin(*store, "daq-1");
  ASSERT_TRUE(local);
  // Numbering goes on from the highest, 7, and does not go back to fill 2 to 6.
  EXPECT_EQ(local->record().run, 8u) << "the catalog's own numbering goes on above the given ones";
}

// The columns other programs read, by name, as another process sees them
// while the store is open.
TEST_F(Runs, CatalogRowsReadFromAnotherConnection) {
  auto store = open();
  ASSERT_TRUE(store);
  Writer done = begin(*store, "daq-1", "192.0.2.11:3001");
  ASSERT_TRUE(done);
  append(*done, 0, 2);
  ASSERT_TRUE(done->finish(EndReason::failed, {5, 0, 1, 0}, "peer reset").ok);
  // Left open while the other connection reads, so the second row shows what an unfinished run
  // looks like.
  Writer open_run = begin(*store, "daq-1");
  ASSERT_TRUE(open_run);
  append(*open_run, 0, 1);

  sqlite3 *db = nullptr;
  const auto file = settings_.data_dir / "catalog.sqlite";
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT producer, run, started, ended, blocks, bytes, end_reason, "
                               "files, lost, duplicated, reordered, corrupt, error, address "
                               "FROM runs ORDER BY run",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  const auto text = [&](int column) {
    const auto *t = sqlite3_column_text(s, column);
    return t ? std::string(reinterpret_cast<const char *>(t)) : std::string("NULL");
  };
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(text(0), "daq-1");
  EXPECT_EQ(sqlite3_column_int64(s, 1), 1);
  // Ten characters of date, T, eight of time, a point, nine digits of nanoseconds and Z make 30.
  EXPECT_EQ(text(2).size(), 30u) << text(2);  // 2026-12-21T05:43:23.123456789Z
  EXPECT_EQ(text(2).back(), 'Z');
  // With a fixed width, comparing the texts compares the times.
  EXPECT_LE(text(2), text(3));
  EXPECT_EQ(sqlite3_column_int64(s, 4), 2);
  EXPECT_EQ(sqlite3_column_int64(s, 5), int64_t{2 * kPayloadSize});
  EXPECT_EQ(text(6), "failed");
  EXPECT_EQ(sqlite3_column_int64(s, 7), 1);
  EXPECT_EQ(sqlite3_column_int64(s, 8), 5);
  EXPECT_EQ(sqlite3_column_int64(s, 10), 1);
  EXPECT_EQ(text(12), "peer reset");
  EXPECT_EQ(text(13), "192.0.2.11:3001");
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // An open run has neither an end time nor an end reason.
  EXPECT_EQ(text(3), "NULL");
  EXPECT_EQ(text(6), "NULL");
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  // Write-ahead logging lets this second connection read while the store keeps the catalog open
  // for writing.
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(text(0), "wal");
  sqlite3_finalize(s);
  sqlite3_close(db);

  // The same two rows through the store's own reader, again while the first store is open.
  auto read = read_catalog(settings_.data_dir, "daq-1");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].end_reason, EndReason::failed);
  EXPECT_EQ((*read)[0].counts.lost, 5u);
  EXPECT_FALSE((*read)[1].ended_ns.has_value());
  EXPECT_TRUE(open_run->finish(EndReason::stopped, {}, "").ok);
}

TEST_F(Runs, ReadingTheCatalogOfAnEmptyFolderSaysThereIsNone) {
  // Looks in the temporary folder itself, where no store was ever opened, so there is no catalog
  // file to find.
  auto read = read_catalog(dir_.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "no catalog at " + (dir_.path() / "catalog.sqlite").string());
}

TEST_F(Runs, ASecondStoreOnTheSameFolderIsRefused) {
  auto first = open();
  ASSERT_TRUE(first);
  // Calls Store::open directly because the helper would record the expected refusal as a failure.
  // Both stores live in one process, so the lock has to hold there too, not just between
  // processes.
  auto second = Store::open(settings_);
  ASSERT_FALSE(second.ok());
  // The first one is this test program: its name and pid from the lock file.
  EXPECT_EQ(second.error(), "data directory " + settings_.data_dir.string() + ": another " +
                                program_invocation_short_name + ", pid " +
                                std::to_string(::getpid()) +
                                ", uses this directory (stop it first, or use another data "
                                "directory)");
}

TEST_F(Runs, ConcurrentBeginsGetDistinctNumbers) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kRunsEach = 5;
  // Sized before the threads start; each thread appends only to its own element, so the vectors
  // need no lock.
  std::vector<std::vector<uint64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRunsEach; ++i) {
        auto writer = store->begin_run(t % 2 ? "odd" : "even", "x");
        // A failed begin just ends the thread; its missing numbers make the comparison below fail.
        if (!writer) return;
        numbers[t].push_back((*writer)->record().run);
        (void)(*writer)->finish(EndReason::closed, {}, "");
      }
    });
  for (auto &thread : threads) thread.join();
  for (const char *producer : {"even", "odd"}) {
    std::set<uint64_t> seen;
    // The comparison gives 0 for even and 1 for odd, the first thread of that producer; steps of
    // two visit the rest.
    for (int t = producer[0] == 'o'; t < kThreads; t += 2)
      seen.insert(numbers[t].begin(), numbers[t].end());
    std::set<uint64_t> expected;
    // Four threads with five runs each must have got exactly 1 to 20. A number given twice would
    // leave the set short.
    for (uint64_t n = 1; n <= kThreads / 2 * kRunsEach; ++n) expected.insert(n);
    EXPECT_EQ(seen, expected) << producer;
  }
}

TEST_F(Runs, WrongSizedBlocksAndEndedRunsAreRefused) {
  auto store = open();
  ASSERT_TRUE(store);
  Writer writer = begin(*store, "daq-1");
  ASSERT_TRUE(writer);
  // One byte less than the 16372 of a block.
  std::vector<std::byte> short_block(kPayloadSize - 1);
  const Status refused = writer->append(short_block, 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "a block payload is 16372 bytes, not 16371");
  ASSERT_TRUE(writer->finish(EndReason::end_of_data, {}, "").ok);
  EXPECT_FALSE(writer->append(payload(0), 0).ok);
  EXPECT_FALSE(writer->finish(EndReason::end_of_data, {}, "").ok);
  // Neither the short block nor the one offered after the end was counted.
  EXPECT_EQ(writer->record().blocks, 0u);
}

TEST(StoreSettings, RotationBelowOneBlockIsRefused) {
  TempDir dir;
  StoreSettings settings;
  settings.data_dir = dir.path();
  // A file has to have room for at least one whole block, so this is the largest value that must
  // be refused.
  settings.rotate_bytes = kPayloadSize - 1;
  auto store = Store::open(settings);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "rotate_bytes 16371 is less than one block (16372 bytes)");
}

// WithParamInterface adds GetParam to the existing fixture; TestWithParam would bring in a second
// Test base class.
class ProducerNames : public Runs, public ::testing::WithParamInterface<std::string> {};

// Producer names become path components.
TEST_P(ProducerNames, AreRefusedAndLeaveNoTrace) {
  auto store = open();
  ASSERT_TRUE(store);
  auto writer = store->begin_run(GetParam(), "x");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.status().error_number, EINVAL);
  EXPECT_NE(writer.error().find("invalid producer name"), std::string::npos) << writer.error();
  auto runs = store->runs();
  ASSERT_TRUE(runs.ok());
  EXPECT_TRUE(runs->empty());
  std::set<std::string> entries;
  for (const auto &entry : std::filesystem::directory_iterator(settings_.data_dir))
    entries.insert(entry.path().filename().string());
  // Only the lock and SQLite's own files: no folder was made for the refused name. The -shm and
  // -wal files are there because the store is still open.
  const std::set<std::string> expected = {"catalog.lock", "catalog.sqlite", "catalog.sqlite-shm",
                                          "catalog.sqlite-wal"};
  EXPECT_EQ(entries, expected);
}

// The explicit length of 8 keeps the NUL byte inside the string, where a plain literal would end
// at it. 256 characters are one more than the usual file name limit of 255 bytes. The catalog
// names would collide with files the store keeps in the same directory.
INSTANTIATE_TEST_SUITE_P(Bad, ProducerNames,
                         ::testing::Values("", ".", "..", "../up", "a/b", "/abs", "a b", "tab\t",
                                           std::string("nul\0byte", 8), "caf\xc3\xa9", "semi;colon",
                                           std::string(256, 'a'), "catalog.sqlite",
                                           "catalog.sqlite-wal", "catalog.lock", "mirvod.sock"));

struct HostileAddress {
  const char *name;
  std::string bytes;
  std::string address_json;  // what json.dumps gives of the sidecar's address
};

// Prints the case's name, so that a failure message does not carry the raw bytes.
void PrintTo(const HostileAddress &address, std::ostream *out) { *out << address.name; }

class HostileAddresses : public Runs, public ::testing::WithParamInterface<HostileAddress> {};

// The address comes from the producer: any bytes. The sidecar stays valid
// JSON, the catalog keeps the bytes exactly.
TEST_P(HostileAddresses, RoundTripThroughSidecarAndCatalog) {
  const HostileAddress &address = GetParam();
  auto store = open();
  ASSERT_TRUE(store);
  Writer writer = begin(*store, "daq-1", address.bytes);
  ASSERT_TRUE(writer);
  // The same bytes go in as the error text, so both fields are checked by each case.
  ASSERT_TRUE(writer->finish(EndReason::closed, {}, address.bytes).ok);
  const auto sidecar = run_folder(settings_, writer->record()) / "run-1.json";
  auto json = json_fields(sidecar);
  ASSERT_FALSE(json.empty()) << "not valid JSON: " << file_bytes(sidecar);
  EXPECT_EQ(json["address"], address.address_json);
  std::string hex;
  for (const char c : address.bytes) {
    char two[3];
    // Without the cast, a signed char 0x80 would print as ffffff80 and the buffer would keep ff,
    // not 80. The third byte of the buffer holds the terminating NUL.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex += two;
  }
  // The hex form keeps the exact bytes even where the text form has to replace invalid ones.
  EXPECT_EQ(json["address_hex"], "\"" + hex + "\"");
  EXPECT_EQ(json["run"], "1");
  EXPECT_EQ(json["error"], address.address_json);
  auto runs = store->runs();
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().address, address.bytes);
  EXPECT_EQ(runs->front().error, address.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HostileAddresses,
    ::testing::Values(HostileAddress{"Quotes", "a\"b\"", R"("a\"b\"")"},
                      HostileAddress{"Backslashes", "C:\\x\\", R"("C:\\x\\")"},
                      HostileAddress{"ControlBytes", std::string("\0\x01\n\x1f\x7f", 5),
                                     R"("\u0000\u0001\n\u001f\u007f")"},
                      HostileAddress{"ValidUtf8", "\xc2\xb5\xe2\x82\xac\xf0\x9d\x84\x9e",
                                     R"("\u00b5\u20ac\ud834\udd1e")"},
                      HostileAddress{"InvalidUtf8", "\xff\xc0\x80\xed\xa0\x80\xe2\x82",
                                     R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
                      HostileAddress{"JsonInjection", "\",\"run\":99,\"x\":\"",
                                     R"("\",\"run\":99,\"x\":\"")"}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace mirvo::store::test
