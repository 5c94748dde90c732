#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "service_snapshot.h"
#include "throughput_history.h"

namespace mirvo::web {

// Feeds a ThroughputHistory from the provider once a second on a thread of
// its own, so that the history does not depend on anybody watching.
class HistorySampler {
 public:
  explicit HistorySampler(SnapshotProvider provider);
  ~HistorySampler();  // stops and joins
  HistorySampler(const HistorySampler &) = delete;
  HistorySampler &operator=(const HistorySampler &) = delete;

  const ThroughputHistory &history() const { return history_; }

 private:
  void run(std::stop_token stop);

  SnapshotProvider provider_;
  ThroughputHistory history_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace mirvo::web
