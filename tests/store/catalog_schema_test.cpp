// A catalog an older or a newer service left: migrated, or refused untouched.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_fixture.h"

namespace mirvo::store::test {
namespace {

// The table as schema 1 made it, before `metadata`.
constexpr const char *kSchema1 = R"(
CREATE TABLE runs (
  producer TEXT NOT NULL, run INTEGER NOT NULL, started TEXT NOT NULL, ended TEXT,
  blocks INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, end_reason TEXT,
  files INTEGER NOT NULL DEFAULT 0, lost INTEGER NOT NULL DEFAULT 0,
  duplicated INTEGER NOT NULL DEFAULT 0, reordered INTEGER NOT NULL DEFAULT 0,
  corrupt INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', address BLOB NOT NULL,
  started_ns INTEGER NOT NULL, ended_ns INTEGER, PRIMARY KEY (producer, run));
INSERT INTO runs (producer, run, started, ended, blocks, bytes, end_reason, files, lost, address,
  started_ns, ended_ns)
  VALUES ('daq-1', 1, '2026-12-21T08:00:00.000000000Z', '2026-12-21T08:00:01.000000000Z', 0, 0,
  'end-of-data', 0, 2, '192.0.2.11', 1766304000000000000, 1766304001000000000);
PRAGMA user_version = 1;
)";

// Runs fixed SQL on the catalog file; the error text, empty on success.
std::string execute(const std::filesystem::path &file, const char *sql) {
  // sqlite3_open creates a missing file, which is how the schema 1 catalog comes into being: SetUp
  // makes only the folder.
  sqlite3 *db = nullptr;
  std::string error;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    // The text belongs to the handle, so it is copied before the close below. A failed open can
    // still leave a handle that needs closing.
    error = sqlite3_errmsg(db);
  } else {
    char *message = nullptr;
    // The fallback word keeps the result from being empty, which callers read as success, when
    // SQLite supplies no message.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
      error = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

// Gives -1 when the open, the prepare or the step fails, so a missing or unreadable catalog cannot
// pass for version 2 or 3. Opening read-only also keeps the check from creating or changing the
// file it inspects.
int64_t user_version(const std::filesystem::path &file) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *statement = nullptr;
  int64_t version = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    version = sqlite3_column_int64(statement, 0);
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one. Both calls accept null, so the early failures need no branch of their own.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

class CatalogSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    settings_.data_dir = dir_.path() / "data";
    // SQLite does not create folders, and the first test writes its catalog before any store has
    // been opened.
    std::filesystem::create_directories(settings_.data_dir);
  }
  std::filesystem::path file() const { return settings_.data_dir / "catalog.sqlite"; }

  TempDir dir_;
  StoreSettings settings_;
};

TEST_F(CatalogSchema, ACatalogOfSchema1IsMigratedAndKeepsItsRows) {
  ASSERT_EQ(execute(file(), kSchema1), "");
  // The store is local to the loop body, so the first one is gone before the second open reads the
  // file again.
  for (int open = 1; open <= 2; ++open) {  // the second finds it migrated
    SCOPED_TRACE("open " + std::to_string(open));
    auto store = Store::open(settings_);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(user_version(file()), 2);
    // Only the first pass adds a run, so both passes expect two rows. The new run gets number 2
    // because the migrated row already holds run 1 of the same producer, and its metadata must
    // still be there on the second pass.
    if (open == 1) {
      auto begun = (*store)->begin_run("daq-1", "192.0.2.11", {{"sample", "Fe3O4"}});
      ASSERT_TRUE(begun.ok()) << begun.error();
      EXPECT_EQ((*begun)->record().run, 2u);
      ASSERT_TRUE((*begun)->finish(EndReason::end_of_data, {}, "").ok);
    }
    auto runs = (*store)->runs();
    ASSERT_TRUE(runs.ok()) << runs.error();
    ASSERT_EQ(runs->size(), 2u);
    const RunRecord &old = runs->front();
    EXPECT_EQ(old.run, 1u);
    EXPECT_EQ(old.end_reason, EndReason::end_of_data);
    // The 2 comes from the INSERT in kSchema1, so a migration that shifted or reset columns would
    // show here.
    EXPECT_EQ(old.counts.lost, 2u);
    EXPECT_EQ(old.address, "192.0.2.11");
    // Schema 1 had no such column, so its row must read back as empty metadata and not as an
    // error.
    EXPECT_EQ(old.metadata, RunMetadata{});
    EXPECT_EQ(runs->back().metadata, (RunMetadata{{"sample", "Fe3O4"}}));
  }
}

// A service of an older build would otherwise write rows into a schema it
// does not know, and set the catalog's version back.
TEST_F(CatalogSchema, ACatalogOfANewerSchemaIsRefusedAndLeftAsItIs) {
  // The store is a temporary that ends with this statement, so it no longer has the catalog open
  // when the version is changed below.
  ASSERT_TRUE(Store::open(settings_).ok());
  // Only the number changes and the tables stay as schema 2 made them, so the refusal has to rest
  // on the version alone.
  ASSERT_EQ(execute(file(), "PRAGMA user_version = 3"), "");
  const std::string expected = "catalog " + file().string() +
                               ": schema 3 is newer than this mirvod (knows 1, 2): update mirvod";
  auto store = Store::open(settings_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), expected);
  // Reading the catalog without opening a store is a second way in, and it must refuse with the
  // same text.
  auto read = read_catalog(settings_.data_dir);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), expected);
  EXPECT_EQ(user_version(file()), 3);
}

}  // namespace
}  // namespace mirvo::store::test
