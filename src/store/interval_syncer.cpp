#include "interval_syncer.h"

namespace mirvo::store {

IntervalSyncer::IntervalSyncer(std::chrono::milliseconds period)
    : period_(period), thread_([this] { loop(); }) {}

IntervalSyncer::~IntervalSyncer() { stop(); }

void IntervalSyncer::add(IntervalSyncable *writer) {
  std::lock_guard lock(mutex_);
  writers_.insert(writer);
}

void IntervalSyncer::remove(IntervalSyncable *writer) {
  std::lock_guard lock(mutex_);
  writers_.erase(writer);
}

void IntervalSyncer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running_.store(false, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IntervalSyncer::loop() {
  std::unique_lock lock(mutex_);
  // Holding the lock while syncing keeps remove() from returning mid-sync.
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return stopping_; });
    if (stopping_) break;
    const auto now = IntervalSyncable::Clock::now();
    for (IntervalSyncable *writer : writers_) writer->sync_if_due(now);
  }
}

}  // namespace mirvo::store
