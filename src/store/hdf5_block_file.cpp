#include "hdf5_block_file.h"

#include <fcntl.h>
#include <unistd.h>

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
}  // namespace

Hdf5BlockFile::Hdf5BlockFile(std::filesystem::path path, FileDescriptor room, uint32_t chunk_blocks)
    : path_(std::move(path)), room_(std::move(room)), chunk_blocks_(chunk_blocks) {}

Result<std::unique_ptr<Hdf5BlockFile>> Hdf5BlockFile::create(const std::filesystem::path &path,
                                                             const RunRecord &run,
                                                             const Hdf5Settings &settings) {
  silence_hdf5_errors();
  // Created here first, so that an existing file is never overwritten.
  Result<FileDescriptor> created = create_new_file(path);
  if (!created) return created.status();
  std::unique_ptr<Hdf5BlockFile> file(
      new Hdf5BlockFile(path, std::move(created).value(), settings.chunk_blocks));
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
  const hsize_t block_row[2] = {1, kPayloadSize};
  const hsize_t arrival_row[1] = {1};
  block_row_ = H5Handle(H5Screate_simple(2, block_row, nullptr), H5Sclose);
  arrival_row_ = H5Handle(H5Screate_simple(1, arrival_row, nullptr), H5Sclose);
  if (!blocks_.valid() || !arrival_.valid() || !block_row_.valid() || !arrival_row_.valid())
    return hdf5_failure("open", path_);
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

Status Hdf5BlockFile::write_row(uint64_t row, std::span<const std::byte> payload,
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

Status Hdf5BlockFile::append(std::span<const std::byte> payload, int64_t arrival_ns) {
  if (!file_.valid()) return Status::failure(EBADF, "the run has ended");
  if (payload.size() != kPayloadSize)
    return Status::failure(EINVAL, "a block payload is " + std::to_string(kPayloadSize) +
                                       " bytes, not " + std::to_string(payload.size()));
  silence_hdf5_errors();
  if (Status room = reserve_room(); !room) return room;
  if (Status written = write_row(rows_, payload, arrival_ns); !written) {
    // The row goes again; the retry of the same block writes it anew.
    (void)set_rows(blocks_.get(), arrival_.get(), rows_, path_);
    return written;
  }
  ++rows_;
  return Status::success();
}

Status Hdf5BlockFile::cut_to(uint64_t rows) {
  if (!file_.valid() || rows > rows_) return Status::failure(EINVAL, "no such rows to cut");
  silence_hdf5_errors();
  if (Status cut = set_rows(blocks_.get(), arrival_.get(), rows, path_); !cut) return cut;
  rows_ = rows;
  return Status::success();
}

Status Hdf5BlockFile::flush() {
  if (!file_.valid()) return Status::failure(EBADF, "the run has ended");
  silence_hdf5_errors();
  if (H5Dflush(blocks_.get()) < 0 || H5Dflush(arrival_.get()) < 0)
    return hdf5_failure("write", path_);
  return Status::success();
}

Status Hdf5BlockFile::close_handles() {
  bool closed = block_row_.reset() && arrival_row_.reset();
  closed = blocks_.reset() && closed;
  closed = arrival_.reset() && closed;
  closed = file_.reset() && closed;
  if (!closed) return hdf5_failure("close", path_);
  return Status::success();
}

Status Hdf5BlockFile::close(const RunRecord &run) {
  if (!file_.valid()) return Status::failure(EALREADY, "the run has already ended");
  silence_hdf5_errors();
  // Written in place while readers may follow the file; closing it ends SWMR.
  Status status = set_rows(blocks_.get(), arrival_.get(), rows_, path_);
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
  (void)set_rows(blocks_.get(), arrival_.get(), rows_, path_);
  (void)close_handles();
  if (sync) (void)::fdatasync(room_.get());
  release_room();
  room_.reset();
}

}  // namespace mirvo::store
