#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "disk_space.h"
#include "fill_rate.h"
#include "service_snapshot.h"

namespace mirvo::web {

// Samples the disks of the data directories once a second on a thread of
// its own, so that neither a request nor a block waits on statvfs (which a
// stuck network file system can hold for minutes).
class DiskWatch {
 public:
  explicit DiskWatch(std::vector<std::filesystem::path> paths);
  ~DiskWatch();
  DiskWatch(const DiskWatch &) = delete;
  DiskWatch &operator=(const DiskWatch &) = delete;

  // The last sample of each path that could be read.
  std::vector<DiskSnapshot> snapshot() const;

 private:
  struct Watched {
    std::filesystem::path path;
    std::optional<DiskSpace> space;
    FillRate rate;
  };
  void sample();

  mutable std::mutex mutex_;  // watched_'s samples
  std::condition_variable_any wake_;
  std::vector<Watched> watched_;
  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace mirvo::web
