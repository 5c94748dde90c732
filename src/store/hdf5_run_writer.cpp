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
// Rows reach readers, and outlive a killed service, once flushed: a kill
// loses at most this much of each run beyond what the kernel had not yet
// handed over. A flush is a few small writes under HDF5's lock.
constexpr auto kFlushInterval = std::chrono::milliseconds(20);
// A flush of a compressed run compresses its partial chunk once more.
constexpr auto kCompressedFlushInterval = std::chrono::seconds(1);
// With sync = "interval": how often flushed rows are made durable.
constexpr auto kSyncInterval = std::chrono::seconds(1);
}  // namespace

Hdf5RunWriter::Hdf5RunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog,
                             RunRecord record)
    : settings_(settings), catalog_(std::move(catalog)), record_(std::move(record)),
      directory_(run_directory(settings_.data_dir, record_)),
      flush_interval_(settings_.hdf5.deflate_level > 0 ? kCompressedFlushInterval : kFlushInterval),
      last_flush_(Clock::now()), last_sync_(last_flush_) {}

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
  Status status = write_sidecar(writer->directory_, writer->record_, Format::hdf5);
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

Status Hdf5RunWriter::lose(Status fault) {
  const uint64_t lost = record_.blocks;
  fault.text += ": " + std::to_string(lost) + (lost == 1 ? " block" : " blocks") + " lost";
  record_.blocks = record_.bytes = 0;
  record_.files = 0;
  flushed_blocks_ = synced_blocks_ = 0;
  file_->close_as_is(false);
  file_.reset();
  lost_ = std::move(fault);
  return lost_;
}

Status Hdf5RunWriter::flush_rows(Clock::time_point now) {
  if (Status intact = file_->check_intact(); !intact)
    return intact.lasting ? lose(std::move(intact)) : intact;
  if (Status flushed = file_->flush(); !flushed) return flushed;
  last_flush_ = now;
  return Status::success();
}

void Hdf5RunWriter::sync_if_due(Clock::time_point now) {
  FileDescriptor file;
  std::filesystem::path path;
  uint64_t blocks = 0;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !file_) return;
    // The rows of a producer that went quiet are flushed here.
    if (flushed_blocks_ != record_.blocks && now - last_flush_ >= flush_interval_) {
      if (Status flushed = flush_rows(now); !flushed) {
        if (deferred_failure_ && !flushed.lasting) deferred_failure_ = std::move(flushed);
        return;
      }
      flushed_blocks_ = record_.blocks;
    }
    if (synced_blocks_ == flushed_blocks_ || now - last_sync_ < kSyncInterval) return;
    // A descriptor of its own, so appends go on while it syncs.
    file.reset(::fcntl(file_->descriptor(), F_DUPFD_CLOEXEC, 0));
    path = file_->path();
    blocks = flushed_blocks_;
    if (!file.valid()) return;
  }
  Status synced = sync_data(file.get(), path);
  std::lock_guard lock(mutex_);
  if (!synced) {
    if (deferred_failure_) deferred_failure_ = std::move(synced);
    return;
  }
  last_sync_ = now;
  synced_blocks_ = std::max(synced_blocks_, blocks);
}

Status Hdf5RunWriter::append(std::span<const std::byte> payload, int64_t arrival_ns,
                             std::optional<uint64_t> sequence) {
  std::lock_guard lock(mutex_);
  if (!lost_) return lost_;
  if (finished_ || !file_) return Status::failure(EBADF, "the run has ended");
  if (!deferred_failure_) return std::exchange(deferred_failure_, Status::success());
  // Before each write: one written after a cut would hide it behind a hole.
  if (Status intact = file_->check_intact(); !intact)
    return intact.lasting ? lose(std::move(intact)) : intact;
  const uint64_t row = record_.blocks;
  // Recovery takes a row without a time for one never written.
  // A stamped run's block that came without its number has none to keep.
  Status status = file_->append(payload, arrival_ns > 0 ? arrival_ns : now_ns(),
                                sequence.value_or(kBrokenStamp));
  if (!status) return status;
  const auto now = Clock::now();
  const bool sync = settings_.sync == SyncPolicy::block ||
                    (settings_.sync == SyncPolicy::interval && !(syncer_ && syncer_->running()) &&
                     now - last_sync_ >= kSyncInterval);
  const bool flush = sync || now - last_flush_ >= flush_interval_;
  if (flush) {
    status = flush_rows(now);
    if (status && sync) status = sync_data(file_->descriptor(), file_->path());
    if (!status) {
      if (!status.lasting) (void)file_->cut_to(row);  // the caller appends the same block again
      return status;
    }
  }
  ++record_.blocks;
  record_.bytes += kPayloadSize;
  if (flush) flushed_blocks_ = record_.blocks;
  if (sync) {
    last_sync_ = now;
    synced_blocks_ = record_.blocks;
  }
  return Status::success();
}

Status Hdf5RunWriter::flush() {
  std::lock_guard lock(mutex_);
  if (!lost_) return lost_;
  if (finished_ || !file_) return Status::failure(EBADF, "the run has ended");
  const auto now = Clock::now();
  if (Status flushed = flush_rows(now); !flushed) return flushed;
  flushed_blocks_ = record_.blocks;
  if (settings_.sync == SyncPolicy::none) return Status::success();
  if (Status synced = sync_data(file_->descriptor(), file_->path()); !synced) return synced;
  last_sync_ = now;
  synced_blocks_ = record_.blocks;
  return Status::success();
}

Status Hdf5RunWriter::finish(EndReason reason, const VerifyCounts &counts, std::string_view error) {
  std::lock_guard lock(mutex_);
  if (finished_) return Status::failure(EALREADY, "the run has already ended");
  finished_ = true;
  if (file_)
    if (Status intact = file_->check_intact(); !intact && intact.lasting) (void)lose(intact);
  record_.ended_ns = now_ns();
  record_.counts = counts;
  record_.error = std::string(error);
  if (!lost_) {
    reason = EndReason::storage_failed;
    // The session's error names the loss where an append met it first.
    if (error.find(lost_.text) == std::string_view::npos)
      record_.error += (record_.error.empty() ? "" : "; ") + lost_.text;
  }
  record_.end_reason = reason;
  Status first;
  if (file_) {
    first = file_->close(record_);
    if (!first) record_.error += (record_.error.empty() ? "" : "; ") + first.text;
  }
  const auto keep = [&first](Status status) {
    if (first && !status) first = std::move(status);
  };
  keep(write_sidecar(directory_, record_, Format::hdf5));
  keep(catalog_->update(record_));
  return first;
}

}  // namespace mirvo::store
