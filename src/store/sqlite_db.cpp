#include "sqlite_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

namespace mirvo::store {

namespace {
// Another process reading the catalog holds it only for a moment.
constexpr int kBusyTimeoutMs = 5000;

int error_number_of(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_FULL: return ENOSPC;
    case SQLITE_READONLY:
    case SQLITE_PERM: return EACCES;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return EBUSY;
    case SQLITE_IOERR: return EIO;
    case SQLITE_CANTOPEN: return ENOENT;
    default: return 0;
  }
}
}  // namespace

Result<Database> Database::open(const std::filesystem::path &file, Mode mode) {
  const int flags =
      mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3 *db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  Database database(db, file);
  if (rc != SQLITE_OK) {
    if (db == nullptr)
      return Status::failure(ENOMEM, "catalog " + file.string() + ": " + sqlite3_errstr(rc));
    return database.failure("cannot open");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return database;
}

Database::Database(Database &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), file_(std::move(other.file_)) {}

Database &Database::operator=(Database &&other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Status Database::execute(const char *sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure({});
  return Status::success();
}

Status Database::keep_wal_files() {
  int keep = 1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) != SQLITE_OK)
    return failure("keeping the WAL files");
  return Status::success();
}

Result<Statement> Database::prepare(const char *sql) {
  sqlite3_stmt *statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return failure({});
  return Statement(*this, statement);
}

Status Database::failure(std::string_view doing) const {
  const int rc = sqlite3_extended_errcode(db_);
  std::string text = "catalog " + file_.string() + ": ";
  text.append(sqlite3_errmsg(db_));
  if (!doing.empty()) text.append(" (").append(doing).append(")");
  return Status::failure(error_number_of(rc), std::move(text));
}

Statement::Statement(Statement &&other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

Status Statement::bound(int rc) {
  if (rc != SQLITE_OK) return db_->failure({});
  return Status::success();
}

Status Statement::bind(int index, int64_t value) {
  return bound(sqlite3_bind_int64(statement_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
  return bound(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  return bound(
      sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind(int index, std::nullopt_t) {
  return bound(sqlite3_bind_null(statement_, index));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Status status = db_->failure({});
  sqlite3_reset(statement_);
  return status;
}

Status Statement::run() {
  Result<bool> stepped = step();
  if (!stepped) return stepped.status();
  return Status::success();
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<int64_t> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::string Statement::text(int column) const {
  const void *bytes = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr || size <= 0) return {};
  return std::string(static_cast<const char *>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

}  // namespace mirvo::store
