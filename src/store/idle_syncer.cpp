#include "idle_syncer.h"

namespace mirvo::store {

IdleSyncer::IdleSyncer(std::chrono::milliseconds period)
    : period_(period), thread_([this] { loop(); }) {}

IdleSyncer::~IdleSyncer() { stop(); }

void IdleSyncer::add(IdleSyncable *writer) {
  std::lock_guard lock(mutex_);
  writers_.insert(writer);
}

void IdleSyncer::remove(IdleSyncable *writer) {
  std::lock_guard lock(mutex_);
  writers_.erase(writer);
}

void IdleSyncer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleSyncer::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return stopping_; });
    if (stopping_) break;
    const auto now = IdleSyncable::Clock::now();
    for (IdleSyncable *writer : writers_) writer->sync_if_stale(now);
  }
}

}  // namespace mirvo::store
