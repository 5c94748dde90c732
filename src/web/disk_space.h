#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mirvo::web {

// The file system holding a path.
struct DiskSpace {
  std::uint64_t free_bytes = 0;  // f_bavail: without the blocks kept for root
  std::uint64_t total_bytes = 0;
};

// statvfs of `path`; none when it cannot be read.
std::optional<DiskSpace> read_disk_space(const std::filesystem::path &path);

}  // namespace mirvo::web
