#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service_snapshot.h"

namespace mirvo::web {

// Each producer's stored bytes per second over the last hour, from snapshots
// taken about once a second: the last five minutes point by point, the hour
// in 10 s points. Memory stays bounded by the number of producers.
class ThroughputHistory {
 public:
  static constexpr std::size_t kFinePoints = 300;
  static constexpr std::size_t kCoarsePoints = 360;
  static constexpr std::int64_t kCoarseNs = 10'000'000'000;

  // Adds the interval since the last snapshot; producers no longer in it are
  // forgotten. A counter that went back (the producer restarted) counts
  // from 0.
  void record(const ServiceSnapshot &snapshot);
  // The document of /history.json with the points newer than `since_ns`
  // (UTC): {"until": t, "producers": [{"name": ..., "fine": [[t, bytes/s]],
  // "coarse": [[t, bytes/s]]}]}. "until" is the newest point's time, the
  // `since` of the next request.
  std::string json(std::int64_t since_ns) const;

  struct Point {
    std::int64_t t_ns;  // the interval's end, UTC
    std::int64_t span_ns;
    std::uint64_t bytes;  // stored in the interval
  };
  std::size_t points(const std::string &producer, bool coarse) const;

 private:
  struct Series {
    std::uint64_t last_bytes = 0;
    std::deque<Point> fine, coarse;
    Point pending{0, 0, 0};  // the 10 s point being filled
  };
  mutable std::mutex mutex_;
  std::map<std::string, Series, std::less<>> series_;
  std::int64_t last_ns_ = 0;
  std::int64_t until_ns_ = 0;
};

// The `since` of a request, UTC seconds as "until" gave them, in ns; 0 (all
// points) for anything else.
std::int64_t since_ns(std::string_view text);

}  // namespace mirvo::web
