#include "hdf5_run_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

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

// A group of NeXus class nx_class under parent.
Result<H5Handle> create_group(hid_t parent, const std::string &name, const char *nx_class,
                              const std::filesystem::path &path) {
  H5Handle group(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!group.valid()) return hdf5_failure("create", path);
  if (Status named = write_text(group.get(), "NX_class", nx_class, path); !named) return named;
  return group;
}

// A fixed array of texts, as NeXus writes `axes`.
Status write_texts(hid_t object, const char *name, const std::vector<const char *> &texts,
                   const std::filesystem::path &path) {
  H5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  const hsize_t count = texts.size();
  H5Handle space(H5Screate_simple(1, &count, nullptr), H5Sclose);
  if (!type.valid() || !space.valid() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 ||
      H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
    return hdf5_failure("write", path);
  H5Handle attribute(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                     H5Aclose);
  if (!attribute.valid() || H5Awrite(attribute.get(), type.get(), texts.data()) < 0)
    return hdf5_failure("write", path);
  return Status::success();
}

std::string hdf5_version() {
  unsigned major = 0, minor = 0, release = 0;
  H5get_libversion(&major, &minor, &release);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

Status write_real(hid_t object, const char *name, double value, const std::filesystem::path &path) {
  return write_attribute(object, name, H5T_NATIVE_DOUBLE, &value, path);
}

// The operator's fields beside the entry's own: texts as UTF-8, whole
// numbers as int64, others as float64.
Status write_metadata(hid_t entry, const RunMetadata &metadata, const std::filesystem::path &path) {
  for (const auto &[key, value] : metadata) {
    const char *name = key.c_str();
    Status status;
    if (const auto *text = std::get_if<std::string>(&value))
      status = write_text(entry, name, *text, path);
    else if (const auto *whole = std::get_if<int64_t>(&value))
      status = write_integer(entry, name, *whole, path);
    else
      status = write_real(entry, name, std::get<double>(value), path);
    if (!status) return status;
  }
  return Status::success();
}

// The root's NeXus fields and the entry's start, with the run's fields at
// the root for readers of the flat layout.
Status write_start(hid_t file, hid_t entry, hid_t instrument, const RunRecord &run,
                   const std::filesystem::path &path) {
  const std::string started = iso_utc(run.started_ns);
  Status status = write_text(file, "NX_class", "NXroot", path);
  if (status) status = write_text(file, "file_name", path.filename().string(), path);
  if (status) status = write_text(file, "file_time", iso_utc(now_ns()), path);
  if (status) status = write_text(file, "creator", std::string("mirvod ") + MIRVO_VERSION, path);
  if (status) status = write_text(file, "HDF5_Version", hdf5_version(), path);
  // Where a NeXus reader finds what to plot without being told.
  if (status) status = write_text(file, "default", "entry", path);
  if (status) status = write_text(entry, "default", "data", path);
  if (status) status = write_text(file, "producer", run.producer, path);
  if (status) status = write_bytes(file, "address", run.address, path);
  if (status) status = write_unsigned(file, "run", run.run, path);
  if (status) status = write_text(file, "started", started, path);
  if (status) status = write_integer(file, "started_ns", run.started_ns, path);
  if (status && !run.metadata.contains("title"))
    status = write_text(entry, "title", run.producer + " run " + std::to_string(run.run), path);
  if (status) status = write_metadata(entry, run.metadata, path);
  if (status) status = write_unsigned(entry, "run_number", run.run, path);
  if (status) status = write_text(entry, "start_time", started, path);
  if (status) status = write_bytes(entry, "address", run.address, path);
  if (status) status = write_text(instrument, "name", run.producer, path);
  return status;
}

// A stamp's number is a count, not a physical quantity: no units.
Status describe_sequence(hid_t sequence, const std::filesystem::path &path) {
  Status status = write_text(sequence, "long_name", "stamp sequence number", path);
  if (status)
    status = write_text(sequence, "description",
                        "the sequence number in each block's stamp, as the producer numbered "
                        "it; missing_value where the stamp's checksum fails",
                        path);
  if (status) status = write_unsigned(sequence, "missing_value", kBrokenStamp, path);
  return status;
}

Status describe_data(hid_t data, hid_t blocks, hid_t arrival, const std::filesystem::path &path) {
  Status status = write_text(data, "signal", "blocks", path);
  if (status) status = write_texts(data, "axes", {"arrival_time", "."}, path);
  if (status) status = write_unsigned(data, "arrival_time_indices", 0, path);
  if (status) status = write_text(blocks, "long_name", "block payload bytes", path);
  if (status) status = write_text(arrival, "units", "ns", path);
  // NeXus times are relative to their `start`: one dataset serves both names.
  if (status) status = write_text(arrival, "start", "1970-01-01T00:00:00Z", path);
  if (status) status = write_text(arrival, "long_name", "arrival time (UTC)", path);
  return status;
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
  Result<H5Handle> entry = create_group(file, "entry", "NXentry", path);
  if (!entry) return entry.status();
  Result<H5Handle> instruments = create_group(entry->get(), "instrument", "NXinstrument", path);
  if (!instruments) return instruments.status();
  // A producer's name is a valid link name; a host that names the file
  // outside the service may not be.
  const bool linkable =
      !run.producer.empty() && run.producer != "." && run.producer.find('/') == std::string::npos;
  Result<H5Handle> instrument = create_group(
      instruments->get(), linkable ? run.producer : std::string("producer"), "NXcollection", path);
  if (!instrument) return instrument.status();
  Result<H5Handle> data = create_group(entry->get(), "data", "NXdata", path);
  if (!data) return data.status();
  Status status =
      create_dataset(file, kBlocksDataset, H5T_STD_U8LE, kPayloadSize, settings.chunk_blocks,
                     settings.deflate_level, settings.deflate_level == 0, path);
  if (status)
    status =
        create_dataset(file, kArrivalDataset, H5T_STD_I64LE, 0,
                       std::max<hsize_t>(kArrivalChunk, settings.chunk_blocks), 0, false, path);
  // Before SWMR writing starts, which allows no new dataset.
  if (status && run.stamped) {
    status =
        create_dataset(file, kSequenceDataset, H5T_STD_U64LE, 0,
                       std::max<hsize_t>(kArrivalChunk, settings.chunk_blocks), 0, false, path);
    H5Handle sequence(status ? H5Dopen2(file, kSequenceDataset, H5P_DEFAULT) : H5I_INVALID_HID,
                      H5Dclose);
    if (status)
      status =
          sequence.valid() ? describe_sequence(sequence.get(), path) : hdf5_failure("open", path);
  }
  if (status &&
      (H5Lcreate_hard(file, kBlocksDataset, file, kRootBlocks, H5P_DEFAULT, H5P_DEFAULT) < 0 ||
       H5Lcreate_hard(file, kArrivalDataset, file, kRootArrival, H5P_DEFAULT, H5P_DEFAULT) < 0))
    status = hdf5_failure("create", path);
  if (status) status = write_start(file, entry->get(), instrument->get(), run, path);
  if (status) {
    H5Handle blocks(H5Dopen2(file, kBlocksDataset, H5P_DEFAULT), H5Dclose);
    H5Handle arrival(H5Dopen2(file, kArrivalDataset, H5P_DEFAULT), H5Dclose);
    status = blocks.valid() && arrival.valid()
                 ? describe_data(data->get(), blocks.get(), arrival.get(), path)
                 : hdf5_failure("open", path);
  }
  if (status) status = write_block_count(file, 0, path);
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

std::optional<bool> has_sequence(hid_t file) {
  // Each link of the path in turn: a file of the flat layout has no entry.
  for (const char *link : {"/entry", "/entry/data", kSequenceDataset}) {
    const htri_t exists = H5Lexists(file, link, H5P_DEFAULT);
    if (exists < 0) return std::nullopt;
    if (exists == 0) return false;
  }
  return true;
}

Result<uint64_t> stored_rows(const RowDatasets &datasets, const std::filesystem::path &path) {
  Result<uint64_t> block_rows = rows_of(datasets.blocks, path);
  if (!block_rows) return block_rows;
  Result<uint64_t> arrival_rows = rows_of(datasets.arrival, path);
  if (!arrival_rows) return arrival_rows;
  uint64_t rows = std::min(*block_rows, *arrival_rows);
  if (datasets.sequence != H5I_INVALID_HID) {
    Result<uint64_t> sequence_rows = rows_of(datasets.sequence, path);
    if (!sequence_rows) return sequence_rows;
    rows = std::min(rows, *sequence_rows);
  }
  return rows;
}

Status set_rows(const RowDatasets &datasets, uint64_t rows, const std::filesystem::path &path) {
  const hsize_t block_dims[2] = {rows, kPayloadSize};
  const hsize_t row_dims[1] = {rows};
  if (H5Dset_extent(datasets.blocks, block_dims) < 0 ||
      H5Dset_extent(datasets.arrival, row_dims) < 0 ||
      (datasets.sequence != H5I_INVALID_HID && H5Dset_extent(datasets.sequence, row_dims) < 0))
    return hdf5_failure("write", path);
  return Status::success();
}

void release_room_beyond_end(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  // One byte more and back: the end the file had, nothing held past it.
  if (::ftruncate(fd, info.st_size + 1) == 0) (void)::ftruncate(fd, info.st_size);
}

Status write_block_count(hid_t file, uint64_t rows, const std::filesystem::path &path) {
  return write_unsigned(file, "blocks", rows, path);
}

Status write_run_end(hid_t file, const RunRecord &run, const std::filesystem::path &path) {
  // Open, a run has no end time yet: the texts are empty and ended_ns 0.
  const bool ended = run.ended_ns.has_value();
  const std::string end_time = ended ? iso_utc(*run.ended_ns) : std::string();
  const std::string reason(run.end_reason ? to_text(*run.end_reason)
                                          : std::string_view(ended ? "" : "open"));
  const auto write_end = [&](hid_t object) {
    Status status = write_text(object, "end_reason", reason, path);
    if (status) status = write_unsigned(object, "lost", run.counts.lost, path);
    if (status) status = write_unsigned(object, "duplicated", run.counts.duplicated, path);
    if (status) status = write_unsigned(object, "reordered", run.counts.reordered, path);
    if (status) status = write_unsigned(object, "corrupt", run.counts.corrupt, path);
    if (status) status = write_text(object, "error", run.error, path);
    return status;
  };
  Status status = write_text(file, "ended", end_time, path);
  if (status) status = write_integer(file, "ended_ns", ended ? *run.ended_ns : 0, path);
  if (status && ended) status = write_block_count(file, run.blocks, path);
  if (status) status = write_end(file);
  // A file of the flat layout has no entry.
  const htri_t has_entry = status ? H5Lexists(file, "entry", H5P_DEFAULT) : 0;
  if (has_entry < 0) return hdf5_failure("read", path);
  if (has_entry == 0) return status;
  H5Handle entry(H5Gopen2(file, "entry", H5P_DEFAULT), H5Gclose);
  if (!entry.valid()) return hdf5_failure("open", path);
  status = write_text(entry.get(), "end_time", end_time, path);
  if (status) status = write_end(entry.get());
  return status;
}

}  // namespace mirvo::store
