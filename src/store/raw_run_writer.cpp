#include "raw_run_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "disk_io.h"
#include "run_files.h"
#include "sidecar.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
constexpr auto kSyncInterval = std::chrono::seconds(1);
}  // namespace

RawRunWriter::RawRunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog,
                           RunRecord record)
    : settings_(settings), catalog_(std::move(catalog)), record_(std::move(record)),
      directory_(run_directory(settings_.data_dir, record_)), last_sync_(Clock::now()) {}

Result<std::unique_ptr<RawRunWriter>> RawRunWriter::create(const StoreSettings &settings,
                                                           std::shared_ptr<Catalog> catalog,
                                                           std::shared_ptr<IntervalSyncer> syncer,
                                                           RunRecord record) {
  record.files = 0;
  std::unique_ptr<RawRunWriter> writer(
      new RawRunWriter(settings, std::move(catalog), std::move(record)));
  if (Status made = make_directories(writer->directory_); !made) return made;
  if (Status opened = writer->next_file(); !opened) return opened;
  Status status = write_sidecar(writer->directory_, writer->record_, Format::raw);
  if (status) status = reserve_sidecar(writer->directory_, writer->record_);
  if (!status) {
    writer->finished_ = true;
    writer->file_.reset();
    ::unlink(writer->file_path(0).c_str());
    remove_sidecar(writer->directory_, writer->record_);
    return status;
  }
  writer->directory_synced_ = true;  // replacing the sidecar synced the folder
  if (syncer) {
    syncer->add(writer.get());
    writer->syncer_ = std::move(syncer);
  }
  return writer;
}

RawRunWriter::~RawRunWriter() {
  if (syncer_) syncer_->remove(this);
  // Left open, the run is closed as interrupted by the next Store::open.
  if (!finished_ && file_.valid()) {
    (void)::ftruncate(file_.get(), static_cast<off_t>(file_bytes_));
    if (settings_.sync != SyncPolicy::none) (void)::fdatasync(file_.get());
  }
}

std::filesystem::path RawRunWriter::file_path(uint32_t index) const {
  return directory_ / data_file_name(record_.run, index);
}

Status RawRunWriter::next_file() {
  if (file_.valid() && settings_.sync != SyncPolicy::none)
    if (Status synced = sync_data(file_.get(), file_path(record_.files - 1)); !synced)
      return synced;
  Result<FileDescriptor> created = create_new_file(file_path(record_.files));
  if (!created) return created.status();
  file_ = std::move(created).value();
  file_bytes_ = 0;
  ++record_.files;
  directory_synced_ = false;
  return Status::success();
}

Status RawRunWriter::sync_now() {
  if (Status synced = sync_data(file_.get(), file_path(record_.files - 1)); !synced) return synced;
  if (!directory_synced_) {
    if (Status synced = sync_directory(directory_); !synced) return synced;
    directory_synced_ = true;
  }
  last_sync_ = Clock::now();
  synced_blocks_ = record_.blocks;
  return Status::success();
}

Status RawRunWriter::check_file() {
  const std::filesystem::path path = file_path(record_.files - 1);
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) return system_failure(errno, "read the size of", path);
  const auto size = static_cast<uint64_t>(info.st_size);
  if (info.st_nlink > 0 && size >= file_bytes_) return Status::success();
  // What is left of the file is what the run holds; the rest is counted lost.
  const uint64_t kept = info.st_nlink == 0 ? 0 : size - size % kPayloadSize;
  const uint64_t lost = (file_bytes_ - kept) / kPayloadSize;
  std::string text = path.string();
  if (info.st_nlink == 0) {
    text += " was removed while written";
    --record_.files;
  } else {
    // A partial block someone left goes, so the file holds whole blocks.
    if (kept != size) (void)::ftruncate(file_.get(), static_cast<off_t>(kept));
    text += " was cut to " + std::to_string(size) + " bytes while written (" +
            std::to_string(file_bytes_) + " written)";
  }
  text += ": " + std::to_string(lost) + (lost == 1 ? " block" : " blocks") + " lost";
  record_.blocks -= lost;
  record_.bytes -= lost * kPayloadSize;
  file_bytes_ = kept;
  synced_blocks_ = std::min(synced_blocks_, record_.blocks);
  file_.reset();
  lost_ = Status::lost(info.st_nlink == 0 ? ENOENT : EIO, std::move(text));
  return lost_;
}

void RawRunWriter::sync_if_due(Clock::time_point now) {
  FileDescriptor file;
  std::filesystem::path path;
  uint64_t blocks = 0;
  bool directory = false;
  {
    std::lock_guard lock(file_mutex_);
    if (finished_ || !file_.valid() || synced_blocks_ == record_.blocks ||
        now - last_sync_ < kSyncInterval)
      return;
    // A descriptor of its own, so appends go on while it syncs.
    file.reset(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!file.valid()) return;
    path = file_path(record_.files - 1);
    blocks = record_.blocks;
    directory = !directory_synced_;
  }
  Status status = sync_data(file.get(), path);
  if (status && directory) status = sync_directory(directory_);
  std::lock_guard lock(file_mutex_);
  if (!status) {
    if (deferred_failure_) deferred_failure_ = std::move(status);
    return;
  }
  // Rotation syncs a file before it leaves it, so the blocks counted at the
  // start of this sync are all durable now.
  last_sync_ = now;
  synced_blocks_ = std::max(synced_blocks_, blocks);
  if (directory && path == file_path(record_.files - 1)) directory_synced_ = true;
}

Status RawRunWriter::append(std::span<const std::byte> payload, int64_t, std::optional<uint64_t>) {
  std::lock_guard lock(file_mutex_);
  if (!lost_) return lost_;
  if (finished_ || !file_.valid()) return Status::failure(EBADF, "the run has ended");
  if (!deferred_failure_) return std::exchange(deferred_failure_, Status::success());
  if (payload.size() != kPayloadSize)
    return Status::failure(EINVAL, "a block payload is " + std::to_string(kPayloadSize) +
                                       " bytes, not " + std::to_string(payload.size()));
  // Before each write: one written after a cut would hide it behind a hole.
  if (Status checked = check_file(); !checked) return checked;
  if (file_bytes_ > 0 && file_bytes_ + kPayloadSize > settings_.rotate_bytes)
    if (Status rotated = next_file(); !rotated) return rotated;

  const auto offset = static_cast<off_t>(file_bytes_);
  Status status = write_all_at(file_.get(), payload, offset, file_path(record_.files - 1));
  bool synced = false;
  if (status) {
    const bool due = settings_.sync == SyncPolicy::block ||
                     (settings_.sync == SyncPolicy::interval && !(syncer_ && syncer_->running()) &&
                      Clock::now() - last_sync_ >= kSyncInterval);
    if (due) status = sync_now();
    synced = due && status;
  }
  if (!status) {
    // Whatever part of the block reached the file goes again; a later append
    // of the same block overwrites it in any case.
    (void)::ftruncate(file_.get(), offset);
    return status;
  }
  file_bytes_ += kPayloadSize;
  ++record_.blocks;
  record_.bytes += kPayloadSize;
  if (synced) synced_blocks_ = record_.blocks;
  return Status::success();
}

Status RawRunWriter::flush() {
  std::lock_guard lock(file_mutex_);
  if (!lost_) return lost_;
  if (finished_ || !file_.valid()) return Status::failure(EBADF, "the run has ended");
  return sync_now();
}

Status RawRunWriter::finish(EndReason reason, const VerifyCounts &counts, std::string_view error) {
  std::unique_lock lock(file_mutex_);
  if (finished_) return Status::failure(EALREADY, "the run has already ended");
  finished_ = true;
  Status first;
  const auto keep = [&first](Status status) {
    if (first && !status) first = std::move(status);
  };
  if (file_.valid()) (void)check_file();
  std::string loss;
  if (!lost_) {
    reason = EndReason::storage_failed;
    // The session's error names the loss where an append met it first.
    if (error.find(lost_.text) == std::string_view::npos) loss = lost_.text;
  }
  if (file_.valid()) {
    if (::ftruncate(file_.get(), static_cast<off_t>(file_bytes_)) != 0)
      keep(system_failure(errno, "truncate", file_path(record_.files - 1)));
    keep(sync_now());
    file_.reset();
  }
  lock.unlock();
  record_.ended_ns = now_ns();
  record_.end_reason = reason;
  record_.counts = counts;
  record_.error = std::string(error);
  if (!loss.empty()) record_.error += (record_.error.empty() ? "" : "; ") + loss;
  if (!first) record_.error += (record_.error.empty() ? "" : "; ") + first.text;
  keep(write_sidecar(directory_, record_, Format::raw));
  keep(catalog_->update(record_));
  return first;
}

}  // namespace mirvo::store
