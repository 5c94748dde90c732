#include "hdf5_run_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "hdf5_error.h"
#include "run_writer.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
// arrival_ns rows per chunk: its rows are small, fewer chunks keep its index small.
constexpr hsize_t kArrivalChunk = 4096;

H5Handle scalar_space() { return {H5Screate(H5S_SCALAR), H5Sclose}; }

// Writes a scalar attribute of type, creating it where it is missing; an
// existing one is written in place, which SWMR writing allows.
Status write_attribute(hid_t object, const char *name, hid_t type, const void *value,
                       const std::filesystem::path &path) {
  const htri_t exists = H5Aexists(object, name);
  if (exists < 0) return hdf5_failure("write", path);
  H5Handle space = scalar_space();
  H5Handle attribute(exists > 0
                         ? H5Aopen(object, name, H5P_DEFAULT)
                         : H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                     H5Aclose);
  if (!space.valid() || !attribute.valid() || H5Awrite(attribute.get(), type, value) < 0)
    return hdf5_failure("write", path);
  return Status::success();
}

// A UTF-8 text, read by h5py as str.
Status write_text(hid_t object, const char *name, const std::string &text,
                  const std::filesystem::path &path) {
  H5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!type.valid() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 ||
      H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
    return hdf5_failure("write", path);
  const char *value = text.c_str();
  return write_attribute(object, name, type.get(), &value, path);
}

// Bytes as they came, zeros included, read by h5py as bytes.
Status write_bytes(hid_t object, const char *name, std::string_view bytes,
                   const std::filesystem::path &path) {
  H5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  std::string value(bytes);
  if (value.empty()) value.push_back('\0');  // HDF5 has no empty fixed-size string
  if (!type.valid() || H5Tset_size(type.get(), value.size()) < 0 ||
      H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0)
    return hdf5_failure("write", path);
  return write_attribute(object, name, type.get(), value.data(), path);
}

Status write_integer(hid_t object, const char *name, int64_t value,
                     const std::filesystem::path &path) {
  return write_attribute(object, name, H5T_NATIVE_INT64, &value, path);
}

Status write_unsigned(hid_t object, const char *name, uint64_t value,
                      const std::filesystem::path &path) {
  return write_attribute(object, name, H5T_NATIVE_UINT64, &value, path);
}

// An extendible dataset of rows of `width` values (width 0: one value a row).
// Allocated early, a chunk gets its place in the file as soon as the extent
// reaches it.
Status create_dataset(hid_t file, const char *name, hid_t type, hsize_t width, hsize_t chunk_rows,
                      unsigned deflate_level, bool allocate_early,
                      const std::filesystem::path &path) {
  const int rank = width == 0 ? 1 : 2;
  const hsize_t dims[2] = {0, width};
  const hsize_t max_dims[2] = {H5S_UNLIMITED, width};
  const hsize_t chunk[2] = {chunk_rows, width};
  H5Handle space(H5Screate_simple(rank, dims, max_dims), H5Sclose);
  H5Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  if (!space.valid() || !create.valid() || H5Pset_chunk(create.get(), rank, chunk) < 0)
    return hdf5_failure("create", path);
  // Rows are written whole before the extent covers them, so no fill is
  // needed; without it an uncompressed row goes straight to the file.
  if (H5Pset_fill_time(create.get(), H5D_FILL_TIME_NEVER) < 0) return hdf5_failure("create", path);
  if (deflate_level > 0 && H5Pset_deflate(create.get(), deflate_level) < 0)
    return hdf5_failure("create", path);
  if (allocate_early && H5Pset_alloc_time(create.get(), H5D_ALLOC_TIME_EARLY) < 0)
    return hdf5_failure("create", path);
  H5Handle dataset(
      H5Dcreate2(file, name, type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) return hdf5_failure("create", path);
  return Status::success();
}

Result<uint64_t> rows_of(hid_t dataset, const std::filesystem::path &path) {
  H5Handle space(H5Dget_space(dataset), H5Sclose);
  hsize_t dims[2] = {0, 0};
  if (!space.valid() || H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0)
    return hdf5_failure("read", path);
  return static_cast<uint64_t>(dims[0]);
}
}  // namespace

Result<H5Handle> run_file_access(const std::filesystem::path &path) {
  silence_hdf5_errors();
  H5Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!access.valid() ||
      H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0)
    return hdf5_failure("open", path);
  return access;
}

Status create_run_layout(hid_t file, const RunRecord &run, const Hdf5Settings &settings,
                         const std::filesystem::path &path) {
  // Uncompressed blocks are written by the writer itself into the place
  // HDF5 gives their chunk. The arrival times stay allocated as written: a
  // time never written must read as zero.
  Status status =
      create_dataset(file, kBlocksDataset, H5T_STD_U8LE, kPayloadSize, settings.chunk_blocks,
                     settings.deflate_level, settings.deflate_level == 0, path);
  if (status)
    status =
        create_dataset(file, kArrivalDataset, H5T_STD_I64LE, 0,
                       std::max<hsize_t>(kArrivalChunk, settings.chunk_blocks), 0, false, path);
  if (status) status = write_text(file, "producer", run.producer, path);
  if (status) status = write_bytes(file, "address", run.address, path);
  if (status) status = write_unsigned(file, "run", run.run, path);
  if (status) status = write_text(file, "started", iso_utc(run.started_ns), path);
  if (status) status = write_integer(file, "started_ns", run.started_ns, path);
  // The end's attributes too, as the run stands: no attribute can be added
  // once SWMR writing has started.
  if (status) status = write_run_end(file, run, path);
  return status;
}

Result<H5Handle> open_run_for_update(const std::filesystem::path &path) {
  Result<H5Handle> access = run_file_access(path);
  if (!access) return access.status();
  // The property HDF5's own h5clear sets: a file whose SWMR writer died
  // opens instead of being refused as still being written.
  hbool_t clear = true;
  if (H5Pexist(access->get(), "clear_status_flags") > 0)
    (void)H5Pset(access->get(), "clear_status_flags", &clear);
  // Its writer is gone, and a reader that still has it open must not keep
  // the run from being closed.
  if (H5Pset_file_locking(access->get(), false, true) < 0) return hdf5_failure("open", path);
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDWR, access->get()), H5Fclose);
  if (!file.valid()) return hdf5_failure("open", path);
  return file;
}

Result<uint64_t> stored_rows(hid_t blocks, hid_t arrival, const std::filesystem::path &path) {
  Result<uint64_t> block_rows = rows_of(blocks, path);
  if (!block_rows) return block_rows;
  Result<uint64_t> arrival_rows = rows_of(arrival, path);
  if (!arrival_rows) return arrival_rows;
  return std::min(*block_rows, *arrival_rows);
}

Status set_rows(hid_t blocks, hid_t arrival, uint64_t rows, const std::filesystem::path &path) {
  const hsize_t block_dims[2] = {rows, kPayloadSize};
  const hsize_t arrival_dims[1] = {rows};
  if (H5Dset_extent(blocks, block_dims) < 0 || H5Dset_extent(arrival, arrival_dims) < 0)
    return hdf5_failure("write", path);
  return Status::success();
}

void release_room_beyond_end(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  // One byte more and back: the end the file had, nothing held past it.
  if (::ftruncate(fd, info.st_size + 1) == 0) (void)::ftruncate(fd, info.st_size);
}

Status write_run_end(hid_t file, const RunRecord &run, const std::filesystem::path &path) {
  const int64_t ended = run.ended_ns.value_or(run.started_ns);
  const std::string reason(run.end_reason ? to_text(*run.end_reason) : std::string_view{});
  Status status = write_text(file, "ended", iso_utc(ended), path);
  if (status) status = write_integer(file, "ended_ns", ended, path);
  if (status) status = write_text(file, "end_reason", reason, path);
  if (status) status = write_unsigned(file, "blocks", run.blocks, path);
  if (status) status = write_unsigned(file, "lost", run.counts.lost, path);
  if (status) status = write_unsigned(file, "duplicated", run.counts.duplicated, path);
  if (status) status = write_unsigned(file, "reordered", run.counts.reordered, path);
  if (status) status = write_unsigned(file, "corrupt", run.counts.corrupt, path);
  if (status) status = write_text(file, "error", run.error, path);
  return status;
}

}  // namespace mirvo::store
