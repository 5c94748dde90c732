#include "hdf5_run_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "disk_io.h"
#include "run_files.h"
#include "sidecar.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
// Readers see appended rows once flushed, whatever the sync policy.
constexpr auto kFlushInterval = std::chrono::seconds(1);
}  // namespace

Hdf5RunWriter::Hdf5RunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog,
                             RunRecord record)
    : settings_(settings), catalog_(std::move(catalog)), record_(std::move(record)),
      directory_(run_directory(settings_.data_dir, record_)), last_flush_(Clock::now()) {}

Result<std::unique_ptr<Hdf5RunWriter>> Hdf5RunWriter::create(const StoreSettings &settings,
                                                             std::shared_ptr<Catalog> catalog,
                                                             std::shared_ptr<IntervalSyncer> syncer,
                                                             RunRecord record) {
  record.files = 0;
  std::unique_ptr<Hdf5RunWriter> writer(
      new Hdf5RunWriter(settings, std::move(catalog), std::move(record)));
  if (Status made = make_directories(writer->directory_); !made) return made;
  const std::filesystem::path path = writer->directory_ / hdf5_file_name(writer->record_.run);
  Result<std::unique_ptr<Hdf5BlockFile>> file =
      Hdf5BlockFile::create(path, writer->record_, settings.hdf5);
  if (!file) return file.status();
  writer->file_ = std::move(file).value();
  writer->record_.files = 1;
  Status status = write_sidecar(writer->directory_, writer->record_);
  if (status) status = reserve_sidecar(writer->directory_, writer->record_);
  if (!status) {
    writer->finished_ = true;
    writer->file_.reset();
    ::unlink(path.c_str());
    remove_sidecar(writer->directory_, writer->record_);
    return status;
  }
  if (syncer) {
    syncer->add(writer.get());
    writer->syncer_ = std::move(syncer);
  }
  return writer;
}

Hdf5RunWriter::~Hdf5RunWriter() {
  if (syncer_) syncer_->remove(this);
  // Left open, the run is closed as interrupted by the next Store::open.
  if (!finished_ && file_) file_->close_as_is(settings_.sync != SyncPolicy::none);
}

Status Hdf5RunWriter::flush_now() {
  if (Status flushed = file_->flush(); !flushed) return flushed;
  if (settings_.sync != SyncPolicy::none)
    if (Status synced = sync_data(file_->descriptor(), file_->path()); !synced) return synced;
  last_flush_ = Clock::now();
  flushed_blocks_ = record_.blocks;
  return Status::success();
}

void Hdf5RunWriter::sync_if_due(Clock::time_point now) {
  FileDescriptor file;
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !file_ || flushed_blocks_ == record_.blocks ||
        now - last_flush_ < kFlushInterval)
      return;
    if (Status flushed = file_->flush(); !flushed) {
      if (deferred_failure_) deferred_failure_ = std::move(flushed);
      return;
    }
    last_flush_ = now;
    flushed_blocks_ = record_.blocks;
    // A descriptor of its own, so appends go on while it syncs.
    file.reset(::fcntl(file_->descriptor(), F_DUPFD_CLOEXEC, 0));
    path = file_->path();
    if (!file.valid()) return;
  }
  if (Status synced = sync_data(file.get(), path); !synced) {
    std::lock_guard lock(mutex_);
    if (deferred_failure_) deferred_failure_ = std::move(synced);
  }
}

Status Hdf5RunWriter::append(std::span<const std::byte> payload, int64_t arrival_ns) {
  std::lock_guard lock(mutex_);
  if (finished_ || !file_) return Status::failure(EBADF, "the run has ended");
  if (!deferred_failure_) return std::exchange(deferred_failure_, Status::success());
  const uint64_t row = record_.blocks;
  // Recovery takes a row without a time for one never written.
  Status status = file_->append(payload, arrival_ns > 0 ? arrival_ns : now_ns());
  if (!status) return status;
  const bool due =
      settings_.sync == SyncPolicy::block ||
      (!(syncer_ && syncer_->running()) && Clock::now() - last_flush_ >= kFlushInterval);
  if (due) {
    if (status = flush_now(); !status) {
      (void)file_->cut_to(row);  // the caller appends the same block again
      return status;
    }
  }
  ++record_.blocks;
  record_.bytes += kPayloadSize;
  if (due) flushed_blocks_ = record_.blocks;
  return Status::success();
}

Status Hdf5RunWriter::flush() {
  std::lock_guard lock(mutex_);
  if (finished_ || !file_) return Status::failure(EBADF, "the run has ended");
  return flush_now();
}

Status Hdf5RunWriter::finish(EndReason reason, const VerifyCounts &counts, std::string_view error) {
  std::lock_guard lock(mutex_);
  if (finished_) return Status::failure(EALREADY, "the run has already ended");
  finished_ = true;
  record_.ended_ns = now_ns();
  record_.end_reason = reason;
  record_.counts = counts;
  record_.error = std::string(error);
  Status first;
  if (file_) {
    first = file_->close(record_);
    if (!first) record_.error += (record_.error.empty() ? "" : "; ") + first.text;
  }
  const auto keep = [&first](Status status) {
    if (first && !status) first = std::move(status);
  };
  keep(write_sidecar(directory_, record_));
  keep(catalog_->update(record_));
  return first;
}

}  // namespace mirvo::store
