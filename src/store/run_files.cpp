#include "run_files.h"

#include "utc_time.h"

namespace mirvo::store {

std::filesystem::path run_directory(const std::filesystem::path &data_dir, const RunRecord &run) {
  return data_dir / run.producer / utc_date(run.started_ns);
}

std::string data_file_name(uint64_t run, uint32_t index) {
  // Appends only: g++ 12 at -O3 warns falsely (-Wrestrict) on "." + to_string().
  std::string name = "run-";
  name += std::to_string(run);
  if (index > 0) {
    name += '.';
    name += std::to_string(index);
  }
  name += ".dat";
  return name;
}

std::string hdf5_file_name(uint64_t run) { return "run-" + std::to_string(run) + ".h5"; }

std::string run_file_name(Format format, uint64_t run, uint32_t index) {
  return format == Format::hdf5 ? hdf5_file_name(run) : data_file_name(run, index);
}

const char *format_text(Format format) { return format == Format::hdf5 ? "hdf5" : "raw"; }

std::filesystem::path sidecar_path(const std::filesystem::path &directory, uint64_t run) {
  return directory / ("run-" + std::to_string(run) + ".json");
}

}  // namespace mirvo::store
