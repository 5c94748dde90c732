#include "hdf5_run_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "disk_io.h"
#include "hdf5_error.h"
#include "hdf5_run_file.h"
#include "run_files.h"
#include "sidecar.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
// Readers see appended rows once flushed, whatever the sync policy.
constexpr auto kFlushInterval = std::chrono::seconds(1);
// Room for HDF5's own structures beyond the rows' chunks.
constexpr uint64_t kMetadataRoom = 64u << 10;
}  // namespace

Hdf5RunWriter::Hdf5RunWriter(const StoreSettings &settings, std::shared_ptr<Catalog> catalog,
                             RunRecord record)
    : settings_(settings), catalog_(std::move(catalog)), record_(std::move(record)),
      directory_(run_directory(settings_.data_dir, record_)),
      path_(directory_ / hdf5_file_name(record_.run)), last_flush_(Clock::now()) {}

Result<std::unique_ptr<Hdf5RunWriter>> Hdf5RunWriter::create(const StoreSettings &settings,
                                                             std::shared_ptr<Catalog> catalog,
                                                             std::shared_ptr<IntervalSyncer> syncer,
                                                             RunRecord record) {
  silence_hdf5_errors();
  record.files = 0;
  std::unique_ptr<Hdf5RunWriter> writer(
      new Hdf5RunWriter(settings, std::move(catalog), std::move(record)));
  if (Status made = make_directories(writer->directory_); !made) return made;
  // Created here first, so that an existing file is never overwritten.
  Result<FileDescriptor> created = create_new_file(writer->path_);
  if (!created) return created.status();
  writer->room_ = std::move(created).value();
  writer->record_.files = 1;
  Status status = writer->open_file();
  if (status) status = write_sidecar(writer->directory_, writer->record_);
  if (status) status = reserve_sidecar(writer->directory_, writer->record_);
  if (!status) {
    writer->finished_ = true;
    (void)writer->close_file();
    writer->room_.reset();
    ::unlink(writer->path_.c_str());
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
  if (!finished_ && file_.valid()) {
    silence_hdf5_errors();
    (void)set_rows(blocks_.get(), arrival_.get(), record_.blocks, path_);
    (void)close_file();
    if (settings_.sync != SyncPolicy::none) (void)::fdatasync(room_.get());
    release_room();
  }
}

Status Hdf5RunWriter::open_file() {
  Result<H5Handle> access = run_file_access(path_);
  if (!access) return access.status();
  file_ = H5Handle(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access->get()), H5Fclose);
  if (!file_.valid()) return hdf5_failure("create", path_);
  if (Status laid = create_run_layout(file_.get(), record_, settings_.hdf5, path_); !laid)
    return laid;

  // Rows that do not fit the chunk cache go straight to the file: written
  // in order, a killed writer leaves every row its extent covers.
  H5Handle direct(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  const bool compressed = settings_.hdf5.deflate_level > 0;
  const std::size_t cache_bytes =
      compressed ? 2 * std::size_t{settings_.hdf5.chunk_blocks} * kPayloadSize : 0;
  if (!direct.valid() || H5Pset_chunk_cache(direct.get(), 521, cache_bytes, 1.0) < 0)
    return hdf5_failure("open", path_);
  blocks_ = H5Handle(H5Dopen2(file_.get(), kBlocksDataset, direct.get()), H5Dclose);
  arrival_ = H5Handle(H5Dopen2(file_.get(), kArrivalDataset, direct.get()), H5Dclose);
  const hsize_t block_row[2] = {1, kPayloadSize};
  const hsize_t arrival_row[1] = {1};
  block_row_ = H5Handle(H5Screate_simple(2, block_row, nullptr), H5Sclose);
  arrival_row_ = H5Handle(H5Screate_simple(1, arrival_row, nullptr), H5Sclose);
  if (!blocks_.valid() || !arrival_.valid() || !block_row_.valid() || !arrival_row_.valid())
    return hdf5_failure("open", path_);
  if (H5Fstart_swmr_write(file_.get()) < 0) return hdf5_failure("start writing", path_);
  return reserve_room();
}

Status Hdf5RunWriter::reserve_room() {
  hsize_t size = 0;
  if (H5Fget_filesize(file_.get(), &size) < 0) return hdf5_failure("write", path_);
  const uint64_t room = 2 * uint64_t{settings_.hdf5.chunk_blocks} * kPayloadSize + kMetadataRoom;
  if (size + room <= reserved_) return Status::success();
  // Beyond the end without changing the size HDF5 sees; what HDF5 writes
  // there later cannot find the disk full.
  // Twice the room at a time where the disk has it, so most appends skip this.
  for (const uint64_t target : {size + 2 * room, size + room}) {
    // Only what is not reserved yet: below that the file is held already.
    if (::fallocate(room_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                    static_cast<off_t>(target - reserved_)) == 0) {
      reserved_ = target;
      return Status::success();
    }
    if (errno == EOPNOTSUPP) {
      reserved_ = UINT64_MAX;  // a file system without it leaves HDF5's own errors
      return Status::success();
    }
  }
  return system_failure(errno, "write", path_);
}

void Hdf5RunWriter::release_room() {
  if (room_.valid() && reserved_ != 0 && reserved_ != UINT64_MAX)
    release_room_beyond_end(room_.get());
  reserved_ = 0;
}

Status Hdf5RunWriter::write_row(uint64_t row, std::span<const std::byte> payload,
                                int64_t arrival_ns) {
  if (Status grown = set_rows(blocks_.get(), arrival_.get(), row + 1, path_); !grown) return grown;
  H5Handle blocks_space(H5Dget_space(blocks_.get()), H5Sclose);
  H5Handle arrival_space(H5Dget_space(arrival_.get()), H5Sclose);
  const hsize_t block_start[2] = {row, 0};
  const hsize_t block_count[2] = {1, kPayloadSize};
  const hsize_t arrival_start[1] = {row};
  const hsize_t arrival_count[1] = {1};
  // The block before its arrival time: a row with its time has its data.
  if (!blocks_space.valid() || !arrival_space.valid() ||
      H5Sselect_hyperslab(blocks_space.get(), H5S_SELECT_SET, block_start, nullptr, block_count,
                          nullptr) < 0 ||
      H5Sselect_hyperslab(arrival_space.get(), H5S_SELECT_SET, arrival_start, nullptr,
                          arrival_count, nullptr) < 0 ||
      H5Dwrite(blocks_.get(), H5T_NATIVE_UINT8, block_row_.get(), blocks_space.get(), H5P_DEFAULT,
               payload.data()) < 0 ||
      H5Dwrite(arrival_.get(), H5T_NATIVE_INT64, arrival_row_.get(), arrival_space.get(),
               H5P_DEFAULT, &arrival_ns) < 0)
    return hdf5_failure("write", path_);
  return Status::success();
}

Status Hdf5RunWriter::flush_now() {
  if (H5Dflush(blocks_.get()) < 0 || H5Dflush(arrival_.get()) < 0)
    return hdf5_failure("write", path_);
  if (settings_.sync != SyncPolicy::none)
    if (Status synced = sync_data(room_.get(), path_); !synced) return synced;
  last_flush_ = Clock::now();
  flushed_blocks_ = record_.blocks;
  return Status::success();
}

void Hdf5RunWriter::sync_if_due(Clock::time_point now) {
  FileDescriptor file;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !file_.valid() || flushed_blocks_ == record_.blocks ||
        now - last_flush_ < kFlushInterval)
      return;
    silence_hdf5_errors();
    if (H5Dflush(blocks_.get()) < 0 || H5Dflush(arrival_.get()) < 0) {
      Status failed = hdf5_failure("write", path_);
      if (deferred_failure_) deferred_failure_ = std::move(failed);
      return;
    }
    last_flush_ = now;
    flushed_blocks_ = record_.blocks;
    // A descriptor of its own, so appends go on while it syncs.
    file.reset(::fcntl(room_.get(), F_DUPFD_CLOEXEC, 0));
    if (!file.valid()) return;
  }
  if (Status synced = sync_data(file.get(), path_); !synced) {
    std::lock_guard lock(mutex_);
    if (deferred_failure_) deferred_failure_ = std::move(synced);
  }
}

Status Hdf5RunWriter::close_file() {
  bool closed = block_row_.reset() && arrival_row_.reset();
  closed = blocks_.reset() && closed;
  closed = arrival_.reset() && closed;
  closed = file_.reset() && closed;
  if (!closed) return hdf5_failure("close", path_);
  return Status::success();
}

Status Hdf5RunWriter::append(std::span<const std::byte> payload, int64_t arrival_ns) {
  std::lock_guard lock(mutex_);
  if (finished_ || !file_.valid()) return Status::failure(EBADF, "the run has ended");
  if (!deferred_failure_) return std::exchange(deferred_failure_, Status::success());
  if (payload.size() != kPayloadSize)
    return Status::failure(EINVAL, "a block payload is " + std::to_string(kPayloadSize) +
                                       " bytes, not " + std::to_string(payload.size()));
  silence_hdf5_errors();
  if (Status room = reserve_room(); !room) return room;
  const uint64_t row = record_.blocks;
  // Recovery takes a row without a time for one never written.
  Status status = write_row(row, payload, arrival_ns > 0 ? arrival_ns : now_ns());
  const bool due =
      settings_.sync == SyncPolicy::block ||
      (!(syncer_ && syncer_->running()) && Clock::now() - last_flush_ >= kFlushInterval);
  if (status && due) status = flush_now();
  if (!status) {
    // The row goes again; the retry of the same block writes it anew.
    (void)set_rows(blocks_.get(), arrival_.get(), row, path_);
    return status;
  }
  ++record_.blocks;
  record_.bytes += kPayloadSize;
  return Status::success();
}

Status Hdf5RunWriter::flush() {
  std::lock_guard lock(mutex_);
  if (finished_ || !file_.valid()) return Status::failure(EBADF, "the run has ended");
  silence_hdf5_errors();
  return flush_now();
}

Status Hdf5RunWriter::finish(EndReason reason, const VerifyCounts &counts, std::string_view error) {
  std::lock_guard lock(mutex_);
  if (finished_) return Status::failure(EALREADY, "the run has already ended");
  finished_ = true;
  silence_hdf5_errors();
  Status first;
  const auto keep = [&first](Status status) {
    if (first && !status) first = std::move(status);
  };
  if (file_.valid()) keep(set_rows(blocks_.get(), arrival_.get(), record_.blocks, path_));
  record_.ended_ns = now_ns();
  record_.end_reason = reason;
  record_.counts = counts;
  record_.error = std::string(error);
  if (!first) record_.error += (record_.error.empty() ? "" : "; ") + first.text;

  // Written in place while readers may follow the file; closing it ends SWMR.
  Status ended = file_.valid() ? write_run_end(file_.get(), record_, path_) : Status::success();
  if (Status closed = close_file(); ended && !closed) ended = closed;
  if (ended && room_.valid()) ended = sync_data(room_.get(), path_);
  if (!ended) record_.error += (record_.error.empty() ? "" : "; ") + ended.text;
  keep(ended);
  release_room();
  room_.reset();
  keep(write_sidecar(directory_, record_));
  keep(catalog_->update(record_));
  return first;
}

}  // namespace mirvo::store
