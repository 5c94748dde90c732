#include "hdf5_block_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "disk_io.h"
#include "hdf5_error.h"
#include "hdf5_run_file.h"
#include "run_writer.h"

namespace mirvo::store {

namespace {
// Room for HDF5's own structures beyond the rows' chunks.
constexpr uint64_t kMetadataRoom = 64u << 10;
// No reservation: a file system without fallocate leaves HDF5's own errors.
constexpr uint64_t kUnreserved = UINT64_MAX;
// Rows held for one write at the most: 1 MiB of compressed blocks.
constexpr std::size_t kMostBatchRows = 64;
// Written directly, a batch holds only the times: a write per 1024 rows
// keeps the calls under HDF5's lock to about one per chunk.
constexpr std::size_t kMostDirectBatchRows = 1024;
}  // namespace

Hdf5BlockFile::Hdf5BlockFile(std::filesystem::path path, FileDescriptor room, const RunRecord &run,
                             const Hdf5Settings &settings)
    : path_(std::move(path)), room_(std::move(room)), chunk_blocks_(settings.chunk_blocks),
      direct_(settings.deflate_level == 0),
      batch_rows_(direct_ ? kMostDirectBatchRows
                          : std::min<std::size_t>(settings.chunk_blocks, kMostBatchRows)),
      stamped_(run.stamped) {
  if (!direct_) pending_blocks_.reserve(batch_rows_ * kPayloadSize);
  pending_arrival_.reserve(batch_rows_);
  if (stamped_) pending_sequence_.reserve(batch_rows_);
}

RowDatasets Hdf5BlockFile::datasets() const {
  return {blocks_.get(), arrival_.get(), sequence_.valid() ? sequence_.get() : H5I_INVALID_HID};
}

Result<std::unique_ptr<Hdf5BlockFile>> Hdf5BlockFile::create(const std::filesystem::path &path,
                                                             const RunRecord &run,
                                                             const Hdf5Settings &settings) {
  silence_hdf5_errors();
  // Created here first, so that an existing file is never overwritten.
  Result<FileDescriptor> created = create_new_file(path);
  if (!created) return created.status();
  std::unique_ptr<Hdf5BlockFile> file(
      new Hdf5BlockFile(path, std::move(created).value(), run, settings));
  if (Status opened = file->open(run, settings); !opened) {
    (void)file->close_handles();
    file->room_.reset();
    ::unlink(path.c_str());
    return opened;
  }
  return file;
}

Hdf5BlockFile::~Hdf5BlockFile() { close_as_is(false); }

Status Hdf5BlockFile::open(const RunRecord &run, const Hdf5Settings &settings) {
  Result<H5Handle> access = run_file_access(path_);
  if (!access) return access.status();
  file_ = H5Handle(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access->get()), H5Fclose);
  if (!file_.valid()) return hdf5_failure("create", path_);
  if (Status laid = create_run_layout(file_.get(), run, settings, path_); !laid) return laid;

  // Rows that do not fit the chunk cache go straight to the file: written
  // in order, a killed writer leaves every row its extent covers.
  H5Handle direct(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  const std::size_t cache_bytes =
      settings.deflate_level > 0 ? 2 * std::size_t{settings.chunk_blocks} * kPayloadSize : 0;
  if (!direct.valid() || H5Pset_chunk_cache(direct.get(), 521, cache_bytes, 1.0) < 0)
    return hdf5_failure("open", path_);
  blocks_ = H5Handle(H5Dopen2(file_.get(), kBlocksDataset, direct.get()), H5Dclose);
  arrival_ = H5Handle(H5Dopen2(file_.get(), kArrivalDataset, direct.get()), H5Dclose);
  if (!blocks_.valid() || !arrival_.valid()) return hdf5_failure("open", path_);
  if (stamped_) {
    sequence_ = H5Handle(H5Dopen2(file_.get(), kSequenceDataset, direct.get()), H5Dclose);
    if (!sequence_.valid()) return hdf5_failure("open", path_);
  }
  if (H5Fstart_swmr_write(file_.get()) < 0) return hdf5_failure("start writing", path_);
  return reserve_room();
}

Status Hdf5BlockFile::reserve_room() {
  if (reserved_ == kUnreserved) return Status::success();
  hsize_t size = 0;
  if (H5Fget_filesize(file_.get(), &size) < 0) return hdf5_failure("write", path_);
  const uint64_t room = 2 * uint64_t{chunk_blocks_} * kPayloadSize + kMetadataRoom;
  if (size + room <= reserved_) return Status::success();
  // Beyond the end without changing the size HDF5 sees; what HDF5 writes
  // there later cannot find the disk full. Twice the room at a time where
  // the disk has it, so that most appends skip this.
  for (const uint64_t target : {size + 2 * room, size + room}) {
    // Only what is not reserved yet: below that the file is held already.
    if (::fallocate(room_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                    static_cast<off_t>(target - reserved_)) == 0) {
      reserved_ = target;
      return Status::success();
    }
    if (errno == EOPNOTSUPP) {
      reserved_ = kUnreserved;
      return Status::success();
    }
  }
  return system_failure(errno, "write", path_);
}

void Hdf5BlockFile::release_room() {
  if (room_.valid() && reserved_ != 0 && reserved_ != kUnreserved)
    release_room_beyond_end(room_.get());
  reserved_ = 0;
}

Status Hdf5BlockFile::locate_chunk(uint64_t row) {
  const uint64_t first = row - row % chunk_blocks_;
  if (chunk_address_ != HADDR_UNDEF && chunk_row_ == first) return Status::success();
  chunk_address_ = HADDR_UNDEF;
  // A batch of times spans many chunks: each chunk's place is reserved
  // before HDF5 allocates it.
  if (Status room = reserve_room(); !room) return room;
  // Allocated early, the chunk has its place once the extent of the blocks
  // reaches it. The times stay behind until written, so a killed writer
  // leaves this row out.
  const hsize_t dims[2] = {row + 1, kPayloadSize};
  if (H5Dset_extent(blocks_.get(), dims) < 0) return hdf5_failure("write", path_);
  extent_ = row + 1;
  const hsize_t offset[2] = {first, 0};
  unsigned filters = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t size = 0;
  if (H5Dget_chunk_info_by_coord(blocks_.get(), offset, &filters, &address, &size) < 0)
    return hdf5_failure("write", path_);
  if (address == HADDR_UNDEF || size != hsize_t{chunk_blocks_} * kPayloadSize)
    return Status::failure(EIO, "cannot write " + path_.string() + ": a chunk has no place");
  chunk_row_ = first;
  chunk_address_ = address;
  return Status::success();
}

Status Hdf5BlockFile::write_block(std::span<const std::byte> payload) {
  if (Status located = locate_chunk(rows_); !located) return located;
  const uint64_t offset = chunk_address_ + (rows_ - chunk_row_) * kPayloadSize;
  Status written = write_all_at(room_.get(), payload, static_cast<off_t>(offset), path_);
  if (written) written_end_ = std::max(written_end_, offset + kPayloadSize);
  return written;
}

Status Hdf5BlockFile::check_intact() const {
  struct stat info {};
  if (::fstat(room_.get(), &info) != 0) return system_failure(errno, "read the size of", path_);
  if (info.st_nlink == 0)
    return Status::lost(ENOENT, path_.string() + " was removed while written");
  if (static_cast<uint64_t>(info.st_size) < written_end_)
    return Status::lost(EIO, path_.string() + " was cut to " + std::to_string(info.st_size) +
                                 " bytes while written (" + std::to_string(written_end_) +
                                 " written)");
  return Status::success();
}

Status Hdf5BlockFile::resize(uint64_t rows) {
  // Shrunk below it, the chunk may be freed, its place given away and the
  // file made shorter by HDF5 itself.
  if (rows <= chunk_row_) {
    chunk_address_ = HADDR_UNDEF;
    written_end_ = 0;
  }
  if (Status set = set_rows(datasets(), rows, path_); !set) return set;
  extent_ = rows;
  return Status::success();
}

Status Hdf5BlockFile::write_pending() {
  const hsize_t count = pending_arrival_.size();
  // A chunk located for a block that then failed leaves the extent a row on.
  if (count == 0) return extent_ == written_ ? Status::success() : resize(written_);
  if (Status grown = resize(written_ + count); !grown) return grown;
  H5Handle blocks_space(H5Dget_space(blocks_.get()), H5Sclose);
  H5Handle arrival_space(H5Dget_space(arrival_.get()), H5Sclose);
  const hsize_t block_start[2] = {written_, 0};
  const hsize_t block_count[2] = {count, kPayloadSize};
  const hsize_t arrival_start[1] = {written_};
  H5Handle block_rows(H5Screate_simple(2, block_count, nullptr), H5Sclose);
  H5Handle arrival_rows(H5Screate_simple(1, &count, nullptr), H5Sclose);
  // The blocks before their arrival times: a row with its time has its data.
  // Written directly, they are in the file already.
  const bool blocks_written =
      direct_ || (blocks_space.valid() && block_rows.valid() &&
                  H5Sselect_hyperslab(blocks_space.get(), H5S_SELECT_SET, block_start, nullptr,
                                      block_count, nullptr) >= 0 &&
                  H5Dwrite(blocks_.get(), H5T_NATIVE_UINT8, block_rows.get(), blocks_space.get(),
                           H5P_DEFAULT, pending_blocks_.data()) >= 0);
  // The stamp numbers before the times too: they share the times' shape.
  bool sequence_written = blocks_written;
  if (sequence_written && stamped_) {
    H5Handle sequence_space(H5Dget_space(sequence_.get()), H5Sclose);
    sequence_written = sequence_space.valid() && arrival_rows.valid() &&
                       H5Sselect_hyperslab(sequence_space.get(), H5S_SELECT_SET, arrival_start,
                                           nullptr, &count, nullptr) >= 0 &&
                       H5Dwrite(sequence_.get(), H5T_NATIVE_UINT64, arrival_rows.get(),
                                sequence_space.get(), H5P_DEFAULT, pending_sequence_.data()) >= 0;
  }
  const bool written = sequence_written && arrival_space.valid() && arrival_rows.valid() &&
                       H5Sselect_hyperslab(arrival_space.get(), H5S_SELECT_SET, arrival_start,
                                           nullptr, &count, nullptr) >= 0 &&
                       H5Dwrite(arrival_.get(), H5T_NATIVE_INT64, arrival_rows.get(),
                                arrival_space.get(), H5P_DEFAULT, pending_arrival_.data()) >= 0;
  if (!written) {
    Status failed = hdf5_failure("write", path_);
    // The rows stay pending and go again with the next write.
    (void)resize(written_);
    return failed;
  }
  written_ += count;
  pending_blocks_.clear();
  pending_arrival_.clear();
  pending_sequence_.clear();
  return Status::success();
}

Status Hdf5BlockFile::append(std::span<const std::byte> payload, int64_t arrival_ns,
                             uint64_t sequence) {
  if (!file_.valid()) return Status::failure(EBADF, "the run has ended");
  if (payload.size() != kPayloadSize)
    return Status::failure(EINVAL, "a block payload is " + std::to_string(kPayloadSize) +
                                       " bytes, not " + std::to_string(payload.size()));
  silence_hdf5_errors();
  if (pending_arrival_.empty())
    if (Status room = reserve_room(); !room) return room;
  // Outside HDF5's lock, the bulk of the work: other producers' files go on.
  if (direct_) {
    if (Status written = write_block(payload); !written) return written;
  } else {
    pending_blocks_.insert(pending_blocks_.end(), payload.begin(), payload.end());
  }
  pending_arrival_.push_back(arrival_ns);
  if (stamped_) pending_sequence_.push_back(sequence);
  if (pending_arrival_.size() >= batch_rows_) {
    if (Status written = write_pending(); !written) {
      // This block goes again with its retry (a direct one to the same
      // place); the others stay pending.
      if (!direct_) pending_blocks_.resize(pending_blocks_.size() - kPayloadSize);
      pending_arrival_.pop_back();
      if (stamped_) pending_sequence_.pop_back();
      return written;
    }
  }
  ++rows_;
  return Status::success();
}

Status Hdf5BlockFile::cut_to(uint64_t rows) {
  if (!file_.valid() || rows > rows_) return Status::failure(EINVAL, "no such rows to cut");
  silence_hdf5_errors();
  if (rows >= written_) {
    pending_arrival_.resize(rows - written_);
    if (stamped_) pending_sequence_.resize(rows - written_);
    if (!direct_) pending_blocks_.resize((rows - written_) * kPayloadSize);
  } else {
    if (Status cut = resize(rows); !cut) return cut;
    pending_arrival_.clear();
    pending_sequence_.clear();
    pending_blocks_.clear();
    written_ = rows;
  }
  rows_ = rows;
  return Status::success();
}

Status Hdf5BlockFile::flush() {
  if (!file_.valid()) return Status::failure(EBADF, "the run has ended");
  silence_hdf5_errors();
  if (Status written = write_pending(); !written) return written;
  if (H5Dflush(blocks_.get()) < 0 || (stamped_ && H5Dflush(sequence_.get()) < 0) ||
      H5Dflush(arrival_.get()) < 0)
    return hdf5_failure("write", path_);
  // The count readers see is the extent they see; SWMR readers see an
  // attribute once its object is flushed.
  if (Status counted = write_block_count(file_.get(), written_, path_); !counted) return counted;
  H5Handle root(H5Gopen2(file_.get(), "/", H5P_DEFAULT), H5Gclose);
  if (!root.valid() || H5Oflush(root.get()) < 0) return hdf5_failure("write", path_);
  return Status::success();
}

Status Hdf5BlockFile::close_handles() {
  bool closed = blocks_.reset();
  closed = arrival_.reset() && closed;
  closed = sequence_.reset() && closed;
  closed = file_.reset() && closed;
  if (!closed) return hdf5_failure("close", path_);
  return Status::success();
}

Status Hdf5BlockFile::close(const RunRecord &run) {
  if (!file_.valid()) return Status::failure(EALREADY, "the run has already ended");
  silence_hdf5_errors();
  // Written in place while readers may follow the file; closing it ends SWMR.
  Status status = write_pending();
  if (status) status = resize(written_);
  if (status) status = write_run_end(file_.get(), run, path_);
  if (Status closed = close_handles(); status && !closed) status = closed;
  if (status) status = sync_data(room_.get(), path_);
  release_room();
  room_.reset();
  return status;
}

void Hdf5BlockFile::close_as_is(bool sync) {
  if (!file_.valid()) return;
  silence_hdf5_errors();
  (void)write_pending();
  (void)resize(written_);
  (void)write_block_count(file_.get(), written_, path_);
  (void)close_handles();
  if (sync) (void)::fdatasync(room_.get());
  release_room();
  room_.reset();
}

}  // namespace mirvo::store
