#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "catalog_run_writer.h"
#include "run_numbers.h"
#include "run_record.h"
#include "run_writer.h"
#include "status.h"
#include "store_settings.h"

namespace mirvo::store {

class Catalog;
class IntervalSyncer;

// The runs of every producer under one data directory, and their catalog.
class Store {
 public:
  // Creates data_dir if needed, opens data_dir/catalog.sqlite and recovers:
  // every run left open is closed as `interrupted`, its blocks counted from
  // what is on disk (a trailing partial block cut off), files and sidecar fixed.
  // Refused while another process has the same data_dir open.
  static Result<std::unique_ptr<Store>> open(const StoreSettings &settings);
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Starts the next run of producer (numbers increase over the producer's
  // lifetime, across restarts): creates
  // data_dir/<producer>/<UTC date>/run-<number>.dat and .json and the catalog
  // row, each with the operator's metadata (refused where metadata_problem
  // finds one). stamped: the blocks carry stamps, whose numbers an HDF5 run
  // keeps (RunRecord::stamped). Thread-safe; a writer may outlive the Store.
  Result<std::unique_ptr<RunWriter>> begin_run(std::string_view producer, std::string_view address,
                                               const RunMetadata &metadata = {},
                                               bool stamped = false);
  // The same run with only its catalog row local, for blocks kept elsewhere.
  Result<std::unique_ptr<CatalogRunWriter>> begin_catalog_run(std::string_view producer,
                                                              std::string_view address,
                                                              const RunMetadata &metadata = {},
                                                              bool stamped = false);
  // For a catalog run: its first `blocks` blocks are kept (Catalog::record_kept).
  Status record_kept(const RunRecord &run, uint64_t blocks);
  // From now on the run numbers come from `numbers` (which outlives the
  // store's writers begun after); without, from the catalog alone. A
  // number `numbers` cannot give leaves the run unbegun.
  void use_run_numbers(RunNumbers *numbers);
  // The catalog, ordered by producer then run; empty producer means all.
  Result<std::vector<RunRecord>> runs(std::string_view producer = {}) const;
  const StoreSettings &settings() const;
  // The runs that open() found left open and closed as `interrupted`; a run
  // whose files could not be fixed says why in its error.
  const std::vector<RunRecord> &recovered() const;

 private:
  Result<RunRecord> reserve(std::string_view producer, std::string_view address,
                            const RunMetadata &metadata, bool stamped);
  Store(StoreSettings settings, std::shared_ptr<Catalog> catalog);
  StoreSettings settings_;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<IntervalSyncer> syncer_;  // with SyncPolicy::interval
  std::vector<RunRecord> recovered_;
  std::atomic<RunNumbers *> numbers_{nullptr};
};

// Opens only the catalog, read-only, while a service may be writing it.
Result<std::vector<RunRecord>> read_catalog(const std::filesystem::path &data_dir,
                                            std::string_view producer = {});

}  // namespace mirvo::store
