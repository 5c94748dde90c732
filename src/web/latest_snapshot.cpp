#include "latest_snapshot.h"

#include <exception>

namespace mirvo::web {

LatestSnapshot::LatestSnapshot(SnapshotProvider provider, std::chrono::milliseconds interval)
    : provider_(std::move(provider)), interval_(interval) {
  latest_ = std::make_shared<const ServiceSnapshot>();
  refresh();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LatestSnapshot::~LatestSnapshot() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const ServiceSnapshot> LatestSnapshot::get() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void LatestSnapshot::refresh() {
  try {
    auto taken = std::make_shared<const ServiceSnapshot>(provider_());
    std::lock_guard lock(mutex_);
    latest_ = std::move(taken);
  } catch (const std::exception &) {
    // Out of memory for a copy: the older one stays until the next try.
  }
}

void LatestSnapshot::run(std::stop_token stop) {
  std::unique_lock lock(wait_mutex_);
  while (!wake_.wait_for(lock, stop, interval_, [] { return false; }) && !stop.stop_requested()) {
    lock.unlock();
    refresh();
    lock.lock();
  }
}

}  // namespace mirvo::web
