#include "recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "disk_io.h"
#include "file_descriptor.h"
#include "hdf5_recovery.h"
#include "producer_name.h"
#include "run_files.h"
#include "run_writer.h"
#include "sidecar.h"

namespace mirvo::store {

namespace {
// A run's files are numbered without gaps; this only bounds the scan.
constexpr uint32_t kMaxFiles = 1u << 20;

// Counts the whole blocks of one data file, cutting off a partial one.
Status recover_file(const std::filesystem::path &path, RunRecord &r, uint64_t &cut_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return system_failure(errno, "open", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_failure(errno, "read the size of", path);
  const auto size = static_cast<uint64_t>(info.st_size);
  const uint64_t whole = size - size % kPayloadSize;
  if (whole != size) {
    if (::ftruncate(fd.get(), static_cast<off_t>(whole)) != 0)
      return system_failure(errno, "truncate", path);
    if (Status synced = sync_data(fd.get(), path); !synced) return synced;
    cut_bytes += size - whole;
  }
  r.blocks += whole / kPayloadSize;
  r.bytes += whole;
  ++r.files;
  const int64_t modified =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  if (!r.ended_ns || modified > *r.ended_ns) r.ended_ns = modified;
  return Status::success();
}

Status recover_run(const StoreSettings &settings, RunRecord &r) {
  const std::filesystem::path directory = run_directory(settings.data_dir, r);
  std::error_code missing;
  if (!std::filesystem::exists(directory / hdf5_file_name(r.run), missing) &&
      !std::filesystem::exists(directory / data_file_name(r.run, 0), missing)) {
    // A run without files kept its blocks elsewhere (the stream): the row
    // counts what was kept, and there is no sidecar to fix.
    r.end_reason = EndReason::interrupted;
    r.files = 0;
    r.ended_ns = r.started_ns;
    return Status::success();
  }
  r.blocks = r.bytes = 0;
  r.files = 0;
  r.ended_ns.reset();
  r.end_reason = EndReason::interrupted;
  uint64_t cut_bytes = 0;
  Status status;
  const std::filesystem::path hdf5_file = directory / hdf5_file_name(r.run);
  const bool hdf5 = std::filesystem::exists(hdf5_file, missing);
  if (hdf5) {
    status = recover_hdf5_file(hdf5_file, r);
    r.files = 1;
  }
  for (uint32_t index = 0; !hdf5 && index < kMaxFiles; ++index) {
    const std::filesystem::path path = directory / data_file_name(r.run, index);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) status = system_failure(errno, "read", path);
      break;
    }
    status = recover_file(path, r, cut_bytes);
    if (!status) break;
  }
  // The run ended when its data last changed; a run with no data at its start.
  if (!r.ended_ns || *r.ended_ns < r.started_ns) r.ended_ns = r.started_ns;
  if (cut_bytes > 0) r.error = "cut off a partial block of " + std::to_string(cut_bytes) + " bytes";
  if (!status) r.error += (r.error.empty() ? "" : "; ") + status.text;
  if (Status written = write_sidecar(directory, r, hdf5 ? Format::hdf5 : Format::raw); !written) {
    r.error += (r.error.empty() ? "" : "; ") + written.text;
    if (status) status = written;
  }
  return status;
}
}  // namespace

Result<std::vector<RunRecord>> recover_open_runs(const StoreSettings &settings, Catalog &catalog) {
  Result<std::vector<RunRecord>> open = catalog.open_runs();
  if (!open) return open.status();
  for (RunRecord &r : *open) {
    if (is_valid_producer_name(r.producer)) {
      (void)recover_run(settings, r);  // its error text goes into the row
    } else {
      // Not a name this store wrote: its path could point anywhere.
      r.end_reason = EndReason::interrupted;
      r.ended_ns = r.started_ns;
      r.error = "invalid producer name; its files were not examined";
    }
    if (Status updated = catalog.update(r); !updated) return updated;
  }
  return open;
}

}  // namespace mirvo::store
