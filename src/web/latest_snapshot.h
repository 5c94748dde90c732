#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "service_snapshot.h"

namespace mirvo::web {

// The service's snapshot, taken by a thread of its own every `interval`;
// requests read the latest copy and never call the provider themselves, so
// that a provider stuck behind a busy lock makes the copy older, not a
// request wait. The copy's taken_ns says how old it is.
class LatestSnapshot {
 public:
  // Takes the first copy before it returns.
  LatestSnapshot(SnapshotProvider provider, std::chrono::milliseconds interval);
  ~LatestSnapshot();  // joins; waits for a provider call under way
  LatestSnapshot(const LatestSnapshot &) = delete;
  LatestSnapshot &operator=(const LatestSnapshot &) = delete;

  std::shared_ptr<const ServiceSnapshot> get() const;

 private:
  void refresh();
  void run(std::stop_token stop);

  const SnapshotProvider provider_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;  // latest_ only: held for a pointer copy
  std::shared_ptr<const ServiceSnapshot> latest_;
  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace mirvo::web
