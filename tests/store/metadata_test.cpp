// The operator's metadata of a run: in the catalog, the sidecar and the
// HDF5 file's /entry, each as it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "hdf5_file_reader.h"
#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

struct MetadataCase {
  const char *name;
  MetadataValue value;
  std::string json;  // what Python's json.dumps gives of it, read from the sidecar
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure;
// without it the parameter would be dumped as raw bytes.
void PrintTo(const MetadataCase &c, std::ostream *out) { *out << c.name; }

StoreSettings hdf5_in(const TempDir &dir) {
  StoreSettings settings;
  settings.data_dir = dir.path() / "data";
  settings.format = Format::hdf5;
  settings.hdf5.chunk_blocks = 4;
  return settings;
}

// A run of one block with `metadata`, ended.
RunRecord write_run(const StoreSettings &settings, const RunMetadata &metadata) {
  auto store = Store::open(settings);
  EXPECT_TRUE(store.ok()) << store.error();
  // ASSERT macros need a function that returns void, so failures here are recorded with EXPECT and
  // an empty record goes back; the callers' own assertions then stop the test.
  if (!store) return {};
  auto begun = (*store)->begin_run("daq-1", "192.0.2.11", metadata);
  EXPECT_TRUE(begun.ok()) << begun.error();
  if (!begun) return {};
  EXPECT_TRUE((*begun)->append(payload(0), 1).ok);
  const Status finished = (*begun)->finish(EndReason::end_of_data, {}, "");
  EXPECT_TRUE(finished.ok) << finished.text;
  // Taken after finish, so it describes the ended run. The writer and the store are locals and are
  // gone before the caller opens the files.
  return (*begun)->record();
}

class MetadataRoundTrip : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataRoundTrip, ReachesTheCatalogTheSidecarAndTheEntryUnchanged) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_in(dir);
  const RunMetadata given{{"title", "Night run"}, {"value", GetParam().value}};
  const RunRecord run = write_run(settings, given);
  ASSERT_EQ(run.run, 1u);

  auto rows = read_catalog(settings.data_dir);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().metadata, given) << "catalog: " << metadata_json(rows->front().metadata);

  const auto sidecar = run_folder(settings, run) / "run-1.json";
  auto json = json_fields(sidecar);
  ASSERT_FALSE(json.empty()) << "not valid JSON: " << file_bytes(sidecar);
  // Compared as raw text, so key order and spacing count too: the Tenth case expects {"title":
  // "Night run", "value": 0.1}.
  EXPECT_EQ(json["metadata"], R"({"title": "Night run", "value": )" + GetParam().json + "}");

  Hdf5FileReader file(run_folder(settings, run) / "run-1.h5");
  ASSERT_TRUE(file.opened());
  EXPECT_EQ(file.value("value", "/entry"), GetParam().value);
  EXPECT_EQ(file.text("title", "/entry"), "Night run");
}

// The int64 limits would expose a detour through double: 9223372036854775807 would come back as
// 9223372036854775808. 3.0 must not shrink to 3, and the four-byte character in Utf8 lies above
// U+FFFF, so JSON escapes it as a surrogate pair. The case names become part of the test names, so
// they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Values, MetadataRoundTrip,
    ::testing::Values(
        MetadataCase{"PlainText", "Fe3O4", R"("Fe3O4")"}, MetadataCase{"EmptyText", "", R"("")"},
        MetadataCase{"QuotesAndBackslashes", R"(a"b\c)", R"("a\"b\\c")"},
        MetadataCase{"JsonInjection", R"(", "run": 99, "x": ")", R"("\", \"run\": 99, \"x\": \"")"},
        MetadataCase{"TabAndNewline", "a\tb\nc", R"("a\tb\nc")"},
        MetadataCase{"Utf8", "\xc2\xb5\xe2\x82\xac\xf0\x9d\x84\x9e",
                     R"("\u00b5\u20ac\ud834\udd1e")"},
        MetadataCase{"LargestInteger", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        MetadataCase{"SmallestInteger", std::numeric_limits<int64_t>::min(),
                     "-9223372036854775808"},
        MetadataCase{"Tenth", 0.1, "0.1"},
        MetadataCase{"WholeNumberStaysFloatingPoint", 3.0, "3.0"},
        MetadataCase{"Huge", 1e300, "1e+300"}, MetadataCase{"SmallestDenormal", 5e-324, "5e-324"}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// A key of the operator's may not land on a field the store writes itself.
TEST(RunMetadata, EveryFieldTheStoreWritesInTheEntryIsRefusedAsAKey) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const StoreSettings settings = hdf5_in(dir);
  // No metadata is given, so the attributes read below are ones the store put there itself.
  const RunRecord run = write_run(settings, {});
  Hdf5FileReader file(run_folder(settings, run) / "run-1.h5");
  ASSERT_TRUE(file.opened());
  const std::vector<std::string> fields = file.attribute_names("/entry");
  // Keeps the loop below from passing because the list is empty or nearly so.
  ASSERT_GT(fields.size(), 5u);
  for (const std::string &field : fields) {
    // The one shared name: an operator's title is stored under it, and without one the store
    // writes producer and run number, as the last check shows.
    if (field == "title") continue;
    EXPECT_FALSE(metadata_key_problem(field).empty())
        << "/entry attribute \"" << field << "\" is accepted as a metadata key";
  }
  EXPECT_EQ(file.text("title", "/entry"), "daq-1 run 1");
}

}  // namespace
}  // namespace mirvo::store::test
