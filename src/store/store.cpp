#include "store.h"

#include <cerrno>
#include <system_error>

#include "catalog.h"
#include "catalog_run_writer.h"
#include "data_dir_names.h"
#include "disk_io.h"
#include "hdf5_run_writer.h"
#include "interval_syncer.h"
#include "json_text.h"
#include "producer_name.h"
#include "raw_run_writer.h"
#include "recovery.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
// HDF5 keeps a chunk whole in memory: 4096 blocks are 64 MiB.
constexpr uint32_t kMaxChunkBlocks = 4096;

template <class Writer>
Result<std::unique_ptr<RunWriter>> upcast(Result<std::unique_ptr<Writer>> writer) {
  if (!writer) return writer.status();
  return std::unique_ptr<RunWriter>(std::move(writer).value());
}

Result<std::unique_ptr<RunWriter>> create_writer(const StoreSettings &settings,
                                                 std::shared_ptr<Catalog> catalog,
                                                 std::shared_ptr<IntervalSyncer> syncer,
                                                 const RunRecord &record) {
  switch (settings.format) {
    case Format::hdf5:
      return upcast(Hdf5RunWriter::create(settings, std::move(catalog), std::move(syncer), record));
    case Format::raw: break;
  }
  return upcast(RawRunWriter::create(settings, std::move(catalog), std::move(syncer), record));
}
}  // namespace

Store::Store(StoreSettings settings, std::shared_ptr<Catalog> catalog)
    : settings_(std::move(settings)), catalog_(std::move(catalog)) {}
Store::~Store() {
  // Writers that outlive the store sync only as they append.
  if (syncer_) syncer_->stop();
}

Result<std::unique_ptr<Store>> Store::open(const StoreSettings &settings) {
  if (settings.data_dir.empty()) return Status::failure(EINVAL, "no data directory given");
  if (settings.rotate_bytes < kPayloadSize)
    return Status::failure(EINVAL, "rotate_bytes " + std::to_string(settings.rotate_bytes) +
                                       " is less than one block (" + std::to_string(kPayloadSize) +
                                       " bytes)");
  if (settings.format == Format::hdf5) {
    if (settings.hdf5.chunk_blocks == 0 || settings.hdf5.chunk_blocks > kMaxChunkBlocks)
      return Status::failure(EINVAL, "chunk_blocks " + std::to_string(settings.hdf5.chunk_blocks) +
                                         " is not between 1 and " +
                                         std::to_string(kMaxChunkBlocks));
    if (settings.hdf5.deflate_level > 9)
      return Status::failure(EINVAL, "deflate level " +
                                         std::to_string(settings.hdf5.deflate_level) +
                                         " is not between 0 (none) and 9");
  }
  if (Status made = make_directories(settings.data_dir); !made) return made;
  Result<std::unique_ptr<Catalog>> catalog =
      Catalog::open(settings.data_dir / kCatalogFileName, Database::Mode::read_write);
  if (!catalog) return catalog.status();
  std::unique_ptr<Store> store(new Store(settings, std::move(catalog).value()));
  Result<std::vector<RunRecord>> recovered = recover_open_runs(store->settings_, *store->catalog_);
  if (!recovered) return recovered.status();
  store->recovered_ = std::move(recovered).value();
  if (settings.sync == SyncPolicy::interval) {
    try {
      store->syncer_ = std::make_shared<IntervalSyncer>(std::chrono::milliseconds(250));
    } catch (const std::system_error &e) {
      return Status::failure(e.code().value(),
                             std::string("cannot start the sync thread: ") + e.code().message());
    }
  }
  return store;
}

Result<RunRecord> Store::reserve(std::string_view producer, std::string_view address,
                                 const RunMetadata &metadata, bool stamped) {
  if (!is_valid_producer_name(producer))
    return Status::failure(EINVAL, "invalid producer name " + json_string(producer) +
                                       ": use 1 to 255 of A-Z a-z 0-9 _ . -, "
                                       "not \".\", \"..\" or a file of data_dir");
  if (std::string problem = metadata_problem(metadata); !problem.empty())
    return Status::failure(EINVAL, std::move(problem));
  RunRecord record;
  record.producer = std::string(producer);
  record.address = std::string(address);
  record.metadata = metadata;
  record.stamped = stamped;
  record.started_ns = now_ns();
  if (RunNumbers *numbers = numbers_.load()) {
    Result<uint64_t> highest = catalog_->highest_run(producer);
    if (!highest) return highest.status();
    Result<uint64_t> run = numbers->take(producer, highest.value());
    if (!run) return run.status();
    record.run = run.value();
    if (Status inserted = catalog_->insert_given(record); !inserted) return inserted;
    return record;
  }
  if (Status inserted = catalog_->insert_next(record); !inserted) return inserted;
  return record;
}

void Store::use_run_numbers(RunNumbers *numbers) { numbers_ = numbers; }

Result<std::unique_ptr<CatalogRunWriter>> Store::begin_catalog_run(std::string_view producer,
                                                                   std::string_view address,
                                                                   const RunMetadata &metadata,
                                                                   bool stamped) {
  Result<RunRecord> record = reserve(producer, address, metadata, stamped);
  if (!record) return record.status();
  return std::make_unique<CatalogRunWriter>(catalog_, std::move(record).value());
}

Status Store::record_kept(const RunRecord &run, uint64_t blocks) {
  return catalog_->record_kept(run.producer, run.run, blocks);
}

Result<std::unique_ptr<RunWriter>> Store::begin_run(std::string_view producer,
                                                    std::string_view address,
                                                    const RunMetadata &metadata, bool stamped) {
  Result<RunRecord> reserved = reserve(producer, address, metadata, stamped);
  if (!reserved) return reserved.status();
  RunRecord record = std::move(reserved).value();
  Result<std::unique_ptr<RunWriter>> writer = create_writer(settings_, catalog_, syncer_, record);
  if (!writer) {
    // A number whose file already exists stays used; otherwise the run never
    // began and its number is free again.
    if (writer.status().error_number == EEXIST) {
      record.ended_ns = record.started_ns;
      record.end_reason = EndReason::storage_failed;
      record.error = writer.error();
      (void)catalog_->update(record);
    } else {
      (void)catalog_->remove(record.producer, record.run);
    }
    return writer.status();
  }
  return writer;
}

Result<std::vector<RunRecord>> Store::runs(std::string_view producer) const {
  return catalog_->runs(producer);
}

const StoreSettings &Store::settings() const { return settings_; }

const std::vector<RunRecord> &Store::recovered() const { return recovered_; }

Result<std::vector<RunRecord>> read_catalog(const std::filesystem::path &data_dir,
                                            std::string_view producer) {
  const std::filesystem::path file = data_dir / kCatalogFileName;
  std::error_code error;
  if (!std::filesystem::exists(file, error))
    return Status::failure(ENOENT, "no catalog at " + file.string());
  Result<std::unique_ptr<Catalog>> catalog = Catalog::open(file, Database::Mode::read_only);
  if (!catalog) return catalog.status();
  return (*catalog)->runs(producer);
}

}  // namespace mirvo::store
