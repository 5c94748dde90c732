#pragma once

// The `interval` policy syncs in append when a sync is due; a run whose
// producer pauses would keep its last blocks in memory. One thread of the
// store syncs those runs once their data is older than the interval.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace mirvo::store {

class IdleSyncable {
 public:
  using Clock = std::chrono::steady_clock;
  // Syncs if data older than the interval is not yet durable; must not wait
  // for the writer's own thread (it is skipped while busy).
  virtual void sync_if_stale(Clock::time_point now) = 0;

 protected:
  ~IdleSyncable() = default;
};

class IdleSyncer {
 public:
  explicit IdleSyncer(std::chrono::milliseconds period);
  ~IdleSyncer();
  IdleSyncer(const IdleSyncer &) = delete;
  IdleSyncer &operator=(const IdleSyncer &) = delete;

  void add(IdleSyncable *writer);
  // Returns once no sync of writer is in progress.
  void remove(IdleSyncable *writer);
  void stop();

 private:
  void loop();

  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<IdleSyncable *> writers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirvo::store
