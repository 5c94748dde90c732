/*
 * Takes one sample of another process's memory, threads and open descriptors from /proc, and gives
 * none at all unless all three could be read.
 */
#include "resources.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace mirvo::soak {
namespace {

// Counts the entries of the fd directory, one for each open descriptor; names that begin with a
// dot are the directory's own "." and "..".
std::optional<std::int64_t> count_descriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *directory = ::opendir(path.c_str());
  if (directory == nullptr) return std::nullopt;
  std::int64_t count = 0;
  while (const dirent *entry = ::readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(directory);
  return count;
}

}  // namespace

std::optional<ResourceSample> sample_resources(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ResourceSample sample;
  bool rss = false, threads = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // stoll skips the blanks in front and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
      sample.rss_kb = std::stoll(line.substr(6));
      rss = true;
    } else if (line.starts_with("Threads:")) {
      sample.threads = std::stoll(line.substr(8));
      threads = true;
    }
  }
  const auto descriptors = count_descriptors(pid);
  // A process that has exited but is not yet reaped still has a status file, without a VmRSS line,
  // and so ends here.
  if (!rss || !threads || !descriptors) return std::nullopt;
  sample.descriptors = *descriptors;
  return sample;
}

}  // namespace mirvo::soak
