#include "disk_space.h"

#include <sys/statvfs.h>

namespace mirvo::web {

std::optional<DiskSpace> read_disk_space(const std::filesystem::path &path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
  const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(figures.f_bavail) * unit,
                   static_cast<std::uint64_t>(figures.f_blocks) * unit};
}

}  // namespace mirvo::web
