#include "catalog.h"

#include <fcntl.h>
#include <sys/file.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "data_dir_names.h"
#include "disk_io.h"
#include "run_metadata.h"
#include "run_writer.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
// Version 2 added `metadata`, a JSON object (metadata_json).
constexpr int64_t kSchemaVersion = 2;
constexpr const char *kSchemaVersions = "1, 2";
constexpr const char *kCreateTable = R"(
CREATE TABLE IF NOT EXISTS runs (
  producer TEXT NOT NULL,
  run INTEGER NOT NULL,
  started TEXT NOT NULL,
  ended TEXT,
  blocks INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  end_reason TEXT,
  files INTEGER NOT NULL DEFAULT 0,
  lost INTEGER NOT NULL DEFAULT 0,
  duplicated INTEGER NOT NULL DEFAULT 0,
  reordered INTEGER NOT NULL DEFAULT 0,
  corrupt INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  address BLOB NOT NULL,
  started_ns INTEGER NOT NULL,
  ended_ns INTEGER,
  metadata TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (producer, run)
)
)";

// What a catalog of `schema` selects: one of version 1 has no metadata.
std::string columns(int64_t schema) {
  return std::string("SELECT producer, run, address, started_ns, ended_ns, blocks, bytes, "
                     "end_reason, files, lost, duplicated, reordered, corrupt, error, ") +
         (schema >= 2 ? "metadata" : "'{}'") + " FROM runs ";
}

// SQLite's integers are signed: a count above kCountLimit is stored as the
// limit, never as a negative number.
int64_t as_integer(uint64_t value) {
  return static_cast<int64_t>(value < kCountLimit ? value : kCountLimit);
}

RunRecord row_of(const Statement &s) {
  RunRecord r;
  r.producer = s.text(0);
  r.run = static_cast<uint64_t>(s.integer(1));
  r.address = s.text(2);
  r.started_ns = s.integer(3);
  r.ended_ns = s.optional_integer(4);
  r.blocks = static_cast<uint64_t>(s.integer(5));
  r.bytes = static_cast<uint64_t>(s.integer(6));
  if (auto reason = s.optional_text(7)) r.end_reason = end_reason_from_text(*reason);
  r.files = static_cast<uint32_t>(s.integer(8));
  r.counts.lost = static_cast<uint64_t>(s.integer(9));
  r.counts.duplicated = static_cast<uint64_t>(s.integer(10));
  r.counts.reordered = static_cast<uint64_t>(s.integer(11));
  r.counts.corrupt = static_cast<uint64_t>(s.integer(12));
  r.error = s.text(13);
  // Only an edited catalog holds a text the store did not write there.
  r.metadata = metadata_from_json(s.text(14)).value_or(RunMetadata{});
  return r;
}

// Binds each value to the next parameter, stopping at the first failure.
class Binder {
 public:
  explicit Binder(Statement &s) : s_(s) {}
  template <class T>
  Binder &operator()(const T &value) {
    if (status_) status_ = s_.bind(++index_, value);
    return *this;
  }
  Binder &blob(std::string_view bytes) {
    if (status_) status_ = s_.bind_blob(++index_, bytes);
    return *this;
  }
  const Status &status() const { return status_; }

 private:
  Statement &s_;
  int index_ = 0;
  Status status_;
};

std::optional<std::string> ended_text(const RunRecord &r) {
  if (!r.ended_ns) return std::nullopt;
  return iso_utc(*r.ended_ns);
}

std::optional<std::string_view> reason_text(const RunRecord &r) {
  if (!r.end_reason) return std::nullopt;
  return to_text(*r.end_reason);
}

// Rolls back an open transaction unless it was committed.
class Transaction {
 public:
  explicit Transaction(Database &db) : db_(db) {}
  Status begin() {
    Status status = db_.execute("BEGIN IMMEDIATE");
    open_ = status.ok;
    return status;
  }
  Status commit() {
    Status status = db_.execute("COMMIT");
    if (status) open_ = false;
    return status;
  }
  ~Transaction() {
    if (open_) db_.execute("ROLLBACK");
  }

 private:
  Database &db_;
  bool open_ = false;
};

Result<int64_t> schema_of(Database &db) {
  Result<Statement> version = db.prepare("PRAGMA user_version");
  if (!version) return version.status();
  Result<bool> row = version->step();
  if (!row) return row.status();
  return *row ? version->integer(0) : 0;
}

Status refuse_newer(const Database &db, int64_t schema) {
  return Status::failure(EPROTO, "catalog " + db.file().string() + ": schema " +
                                     std::to_string(schema) + " is newer than this mirvod (knows " +
                                     kSchemaVersions + "): update mirvod");
}

// Gives a new catalog its table and an older one the columns it lacks, in
// one transaction, so a crash leaves either schema whole.
Status migrate(Database &db) {
  Transaction transaction(db);
  if (Status status = transaction.begin(); !status) return status;
  Result<int64_t> schema = schema_of(db);
  if (!schema) return schema.status();
  if (*schema > kSchemaVersion) return refuse_newer(db, *schema);
  if (*schema == kSchemaVersion) return Status::success();
  if (Status status = db.execute(kCreateTable); !status) return status;
  Result<Statement> has_metadata =
      db.prepare("SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name = 'metadata'");
  if (!has_metadata) return has_metadata.status();
  Result<bool> row = has_metadata->step();
  if (!row) return row.status();
  if (has_metadata->integer(0) == 0)
    if (Status status =
            db.execute("ALTER TABLE runs ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}'");
        !status)
      return status;
  const std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (Status status = db.execute(version.c_str()); !status) return status;
  return transaction.commit();
}

// Who holds a lock file, from the "<pid> <program>" its holder wrote; empty
// when it holds none (yet).
std::string lock_owner(int fd) {
  char text[96] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  char *end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (pid <= 0 || end == text || *end != ' ') return {};
  std::string program(end + 1, std::strcspn(end + 1, "\n"));
  const bool plain = !program.empty() && std::all_of(program.begin(), program.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
  return (plain ? program : std::string("process")) + ", pid " + std::to_string(pid) + ",";
}

// The lock beside the catalog; its holder writes its pid into it, so that a
// second service can say which process to stop.
Result<FileDescriptor> lock_writing(const std::filesystem::path &file) {
  const std::filesystem::path path = file.parent_path() / kCatalogLockName;
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return system_failure(errno, "open", path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return system_failure(errno, "lock", path);
    const std::string owner = lock_owner(fd.get());
    return Status::failure(EBUSY, "data directory " + file.parent_path().string() + ": another " +
                                      (owner.empty() ? "process" : owner) +
                                      " uses this directory (stop it first, or use another "
                                      "data directory)");
  }
  const std::string pid = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
  if (::ftruncate(fd.get(), 0) != 0) return system_failure(errno, "truncate", path);
  if (Status written =
          write_all_at(fd.get(), std::as_bytes(std::span(pid.data(), pid.size())), 0, path);
      !written)
    return written;
  return fd;
}
}  // namespace

Result<std::unique_ptr<Catalog>> Catalog::open(const std::filesystem::path &file,
                                               Database::Mode mode) {
  FileDescriptor lock;
  if (mode == Database::Mode::read_write) {
    Result<FileDescriptor> locked = lock_writing(file);
    if (!locked) return locked.status();
    lock = std::move(locked).value();
  }
  Result<Database> db = Database::open(file, mode);
  if (!db) return db.status();
  if (mode == Database::Mode::read_write) {
    // WAL lets another process read the catalog while runs are written;
    // FULL makes each committed row survive a power loss.
    for (const char *sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
      if (Status status = db->execute(sql); !status) return status;
    if (Status status = migrate(*db); !status) return status;
    // A reader in the service's group may not create them: it needs them
    // there when the service is stopped too.
    if (Status status = db->keep_wal_files(); !status) return status;
  }
  Result<int64_t> schema = schema_of(*db);
  if (!schema) return schema.status();
  if (*schema > kSchemaVersion) return refuse_newer(*db, *schema);
  return std::unique_ptr<Catalog>(new Catalog(std::move(db).value(), std::move(lock), *schema));
}

Status Catalog::insert_next(RunRecord &r) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (Status status = transaction.begin(); !status) return status;
  {
    Result<Statement> next =
        db_.prepare("SELECT COALESCE(MAX(run), 0) + 1 FROM runs WHERE producer = ?1");
    if (!next) return next.status();
    if (Status status = next->bind(1, std::string_view(r.producer)); !status) return status;
    Result<bool> row = next->step();
    if (!row) return row.status();
    r.run = static_cast<uint64_t>(next->integer(0));
  }
  if (Status status = insert_row(r); !status) return status;
  return transaction.commit();
}

Status Catalog::insert_given(const RunRecord &r) {
  std::lock_guard lock(mutex_);
  if (r.run == 0 || r.run > static_cast<uint64_t>(INT64_MAX))
    return Status::failure(ERANGE, "run number " + std::to_string(r.run) + " of " + r.producer +
                                       " cannot be stored");
  return insert_row(r);
}

Result<uint64_t> Catalog::highest_run(std::string_view producer) const {
  std::lock_guard lock(mutex_);
  Result<Statement> highest =
      db_.prepare("SELECT COALESCE(MAX(run), 0) FROM runs WHERE producer = ?1");
  if (!highest) return highest.status();
  if (Status status = highest->bind(1, producer); !status) return status;
  Result<bool> row = highest->step();
  if (!row) return row.status();
  return static_cast<uint64_t>(highest->integer(0));
}

Status Catalog::insert_row(const RunRecord &r) {
  Result<Statement> insert = db_.prepare(
      "INSERT INTO runs (producer, run, address, started, started_ns, ended, ended_ns, blocks, "
      "bytes, end_reason, files, lost, duplicated, reordered, corrupt, error, metadata) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  if (!insert) return insert.status();
  const std::string started = iso_utc(r.started_ns);
  const std::string metadata = metadata_json(r.metadata);
  Binder bind(*insert);
  bind(std::string_view(r.producer))(as_integer(r.run))
      .blob(r.address)(std::string_view(started))(r.started_ns)(ended_text(r))(r.ended_ns)(
          as_integer(r.blocks))(as_integer(r.bytes))(reason_text(r))(static_cast<int64_t>(r.files))(
          as_integer(r.counts.lost))(as_integer(r.counts.duplicated))(
          as_integer(r.counts.reordered))(as_integer(r.counts.corrupt))(std::string_view(r.error))(
          std::string_view(metadata));
  if (!bind.status()) return bind.status();
  return insert->run();
}

Status Catalog::update(const RunRecord &r) {
  std::lock_guard lock(mutex_);
  Result<Statement> update = db_.prepare(
      "UPDATE runs SET ended = ?3, ended_ns = ?4, blocks = ?5, bytes = ?6, end_reason = ?7, "
      "files = ?8, lost = ?9, duplicated = ?10, reordered = ?11, corrupt = ?12, error = ?13 "
      "WHERE producer = ?1 AND run = ?2");
  if (!update) return update.status();
  Binder bind(*update);
  bind(std::string_view(r.producer))(as_integer(r.run))(ended_text(r))(r.ended_ns)(
      as_integer(r.blocks))(as_integer(r.bytes))(reason_text(r))(static_cast<int64_t>(r.files))(
      as_integer(r.counts.lost))(as_integer(r.counts.duplicated))(as_integer(r.counts.reordered))(
      as_integer(r.counts.corrupt))(std::string_view(r.error));
  if (!bind.status()) return bind.status();
  return update->run();
}

Status Catalog::record_kept(std::string_view producer, uint64_t run, uint64_t blocks) {
  std::lock_guard lock(mutex_);
  Result<Statement> update =
      db_.prepare("UPDATE runs SET blocks = ?3, bytes = ?4 "
                  "WHERE producer = ?1 AND run = ?2 AND ended_ns IS NULL AND blocks < ?3");
  if (!update) return update.status();
  Binder bind(*update);
  bind(producer)(as_integer(run))(as_integer(blocks))(as_integer(blocks * kPayloadSize));
  if (!bind.status()) return bind.status();
  return update->run();
}

Status Catalog::remove(std::string_view producer, uint64_t run) {
  std::lock_guard lock(mutex_);
  Result<Statement> remove = db_.prepare("DELETE FROM runs WHERE producer = ?1 AND run = ?2");
  if (!remove) return remove.status();
  Binder bind(*remove);
  bind(producer)(as_integer(run));
  if (!bind.status()) return bind.status();
  return remove->run();
}

Result<std::vector<RunRecord>> Catalog::select(const char *sql, std::string_view producer) const {
  std::lock_guard lock(mutex_);
  Result<Statement> select = db_.prepare(sql);
  if (!select) return select.status();
  if (!producer.empty())
    if (Status status = select->bind(1, producer); !status) return status;
  std::vector<RunRecord> records;
  for (;;) {
    Result<bool> row = select->step();
    if (!row) return row.status();
    if (!*row) break;
    records.push_back(row_of(*select));
  }
  return records;
}

Result<std::vector<RunRecord>> Catalog::runs(std::string_view producer) const {
  const std::string sql = columns(schema_) + (producer.empty() ? "" : "WHERE producer = ?1 ") +
                          "ORDER BY producer, run";
  return select(sql.c_str(), producer);
}

Result<std::vector<RunRecord>> Catalog::open_runs() const {
  const std::string sql = columns(schema_) + "WHERE ended_ns IS NULL ORDER BY producer, run";
  return select(sql.c_str(), {});
}

}  // namespace mirvo::store
