#include "latest_snapshot.h"

#include <exception>

namespace mirvo::web {

LatestSnapshot::LatestSnapshot(SnapshotProvider provider, std::chrono::milliseconds wait)
    : provider_(std::move(provider)), wait_(wait) {
  latest_ = std::make_shared<const ServiceSnapshot>(provider_());
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LatestSnapshot::~LatestSnapshot() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const ServiceSnapshot> LatestSnapshot::get() {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = ++asked_;
  changed_.notify_all();
  changed_.wait_for(lock, wait_, [&] { return taken_ >= mine; });
  return latest_;
}

void LatestSnapshot::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return asked_ > taken_; })) {
    const std::uint64_t asked = asked_;
    lock.unlock();
    std::shared_ptr<const ServiceSnapshot> taken;
    try {
      taken = std::make_shared<const ServiceSnapshot>(provider_());
    } catch (const std::exception &) {
      // No memory for a copy: the requests have the older one.
    }
    lock.lock();
    if (taken) latest_ = std::move(taken);
    taken_ = asked;
    changed_.notify_all();
  }
}

}  // namespace mirvo::web
