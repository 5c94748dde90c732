#pragma once

// The catalog: one row per run in table `runs` of data_dir/catalog.sqlite.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "file_descriptor.h"
#include "run_record.h"
#include "sqlite_db.h"
#include "status.h"

namespace mirvo::store {

class Catalog {
 public:
  // read_write creates the file and table if needed, gives an older
  // catalog the newest schema and sets WAL mode; one process at a time may
  // have it so (the lock file beside it), since the recovery of one would
  // close the runs another is writing. A catalog of a newer schema than
  // this store knows is refused.
  static Result<std::unique_ptr<Catalog>> open(const std::filesystem::path &file,
                                               Database::Mode mode);

  // Inserts the row of a new run with the producer's next run number, which
  // it stores in record.run.
  Status insert_next(RunRecord &record);
  // Inserts the row of a new run under record.run, given by the caller;
  // refused when the producer has that run already.
  Status insert_given(const RunRecord &record);
  // The producer's highest run number; 0 before its first run.
  Result<uint64_t> highest_run(std::string_view producer) const;
  // Writes the row's end, counts and error.
  Status update(const RunRecord &record);
  // While the run is open: its first `blocks` blocks are kept elsewhere (the
  // stream acknowledged them), which is what recovery reports after a crash.
  Status record_kept(std::string_view producer, uint64_t run, uint64_t blocks);
  // Removes the row of a run that never got its files.
  Status remove(std::string_view producer, uint64_t run);
  // Ordered by producer then run; empty producer means all.
  Result<std::vector<RunRecord>> runs(std::string_view producer) const;
  Result<std::vector<RunRecord>> open_runs() const;

 private:
  // The INSERT itself, under mutex_.
  Status insert_row(const RunRecord &record);
  Catalog(Database db, FileDescriptor lock, int64_t schema)
      : db_(std::move(db)), lock_(std::move(lock)), schema_(schema) {}
  Result<std::vector<RunRecord>> select(const char *sql, std::string_view producer) const;

  // One connection, shared by the supervisors of every producer.
  mutable std::mutex mutex_;
  mutable Database db_;
  FileDescriptor lock_;
  int64_t schema_;  // PRAGMA user_version as opened
};

}  // namespace mirvo::store
