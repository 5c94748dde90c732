#pragma once

// A thin owner of the sqlite3 C API: one connection, prepared statements
// with bound parameters only (no SQL text is ever built from data).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirvo::store {

class Statement;

class Database {
 public:
  enum class Mode { read_write, read_only };
  static Result<Database> open(const std::filesystem::path &file, Mode mode);
  Database(Database &&other) noexcept;
  Database &operator=(Database &&other) noexcept;
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  ~Database();

  // Runs fixed SQL text that takes no parameters.
  Status execute(const char *sql);
  // Leaves the -wal and -shm files in place when the connection closes, so
  // that a reader without write access to the folder can still open the
  // database in WAL mode.
  Status keep_wal_files();
  Result<Statement> prepare(const char *sql);
  // "catalog /d/catalog.sqlite: database or disk is full", and what it was
  // doing in parentheses if given.
  Status failure(std::string_view doing) const;
  const std::filesystem::path &file() const { return file_; }

 private:
  Database(sqlite3 *db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  sqlite3 *db_ = nullptr;
  std::filesystem::path file_;
};

class Statement {
 public:
  Statement(Statement &&other) noexcept;
  Statement &operator=(Statement &&) = delete;
  Statement(const Statement &) = delete;
  ~Statement();

  // Parameters count from 1, as in SQL.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view text);
  Status bind_blob(int index, std::string_view bytes);
  Status bind(int index, std::nullopt_t);
  template <class T>
  Status bind(int index, const std::optional<T> &value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // True while a row is ready, false when done.
  Result<bool> step();
  Status run();  // steps a statement that returns no rows

  int64_t integer(int column) const;
  std::optional<int64_t> optional_integer(int column) const;
  std::string text(int column) const;  // text or blob bytes; empty for NULL
  std::optional<std::string> optional_text(int column) const;

 private:
  friend class Database;
  Statement(Database &db, sqlite3_stmt *statement) : db_(&db), statement_(statement) {}
  Status bound(int rc);
  Database *db_;
  sqlite3_stmt *statement_;
};

}  // namespace mirvo::store
