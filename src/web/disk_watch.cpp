#include "disk_watch.h"

namespace mirvo::web {

DiskWatch::DiskWatch(std::vector<std::filesystem::path> paths) {
  for (auto &path : paths) watched_.push_back({std::move(path), std::nullopt, {}});
  sample();
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
      if (stop.stop_requested()) return;
      lock.unlock();
      sample();
      lock.lock();
    }
  });
}

DiskWatch::~DiskWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DiskWatch::sample() {
  // The paths never change after the start: only the samples are shared.
  for (Watched &watched : watched_) {
    const auto space = read_disk_space(watched.path);
    const auto now = FillRate::Clock::now();
    std::lock_guard lock(mutex_);
    watched.space = space;
    if (space) watched.rate.add(now, space->free_bytes);
  }
}

std::vector<DiskSnapshot> DiskWatch::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<DiskSnapshot> disks;
  for (const Watched &watched : watched_)
    if (watched.space)
      disks.push_back({watched.path.string(), watched.space->free_bytes, watched.space->total_bytes,
                       watched.rate.seconds_to_full()});
  return disks;
}

}  // namespace mirvo::web
