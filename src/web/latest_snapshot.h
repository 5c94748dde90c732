#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "service_snapshot.h"

namespace mirvo::web {

// The service's snapshot, taken by a thread of its own when requests ask:
// a request waits for a copy taken after it arrived, at most `wait`, and
// otherwise has the latest one. A provider stuck behind a busy lock then
// makes the copy older (its taken_ns says how old), never a request wait
// longer; requests that arrive together share one provider call.
class LatestSnapshot {
 public:
  // Takes the first copy before it returns.
  LatestSnapshot(SnapshotProvider provider, std::chrono::milliseconds wait);
  ~LatestSnapshot();  // joins; waits for a provider call under way
  LatestSnapshot(const LatestSnapshot &) = delete;
  LatestSnapshot &operator=(const LatestSnapshot &) = delete;

  std::shared_ptr<const ServiceSnapshot> get();

 private:
  void run(std::stop_token stop);

  const SnapshotProvider provider_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;  // everything below but the thread; never held across a provider call
  std::condition_variable_any changed_;
  std::shared_ptr<const ServiceSnapshot> latest_;
  std::uint64_t asked_ = 0;  // requests so far
  std::uint64_t taken_ = 0;  // the requests the latest copy was taken after
  std::jthread thread_;      // last: starts when everything above is ready
};

}  // namespace mirvo::web
