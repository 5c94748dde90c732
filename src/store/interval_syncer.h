#pragma once

// The `interval` policy's syncs, off the threads that append: one thread of
// the store makes every run's data durable about once a second, so a block
// is on disk within about a second whether or not more blocks follow, and
// an append never waits for the disk to sync.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace mirvo::store {

class IntervalSyncable {
 public:
  using Clock = std::chrono::steady_clock;
  // Syncs what was appended if its last sync is older than the interval.
  virtual void sync_if_due(Clock::time_point now) = 0;

 protected:
  ~IntervalSyncable() = default;
};

class IntervalSyncer {
 public:
  explicit IntervalSyncer(std::chrono::milliseconds period);
  ~IntervalSyncer();
  IntervalSyncer(const IntervalSyncer &) = delete;
  IntervalSyncer &operator=(const IntervalSyncer &) = delete;

  void add(IntervalSyncable *writer);
  // Returns once no sync of writer is in progress.
  void remove(IntervalSyncable *writer);
  void stop();
  // False once stopped: writers then sync as they append.
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  void loop();

  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<IntervalSyncable *> writers_;
  bool stopping_ = false;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace mirvo::store
