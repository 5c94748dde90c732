#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace mirvo::web {

// How fast a disk fills, from its free bytes over the last minute: every
// writer counts (the runs, the catalog, anything else on that disk), and a
// disk that someone clears is not filling.
class FillRate {
 public:
  using Clock = std::chrono::steady_clock;
  // Below this span the rate is noise: writes reach the disk in bursts.
  static constexpr std::chrono::seconds kLeastSpan{10};
  static constexpr std::chrono::seconds kWindow{60};

  void add(Clock::time_point when, std::uint64_t free_bytes);
  // Seconds until no byte is free at the rate over the window; 0 on a full
  // disk; none while it is not filling or the window is too short to tell.
  std::optional<double> seconds_to_full() const;

 private:
  struct Sample {
    Clock::time_point when;
    std::uint64_t free_bytes;
  };
  std::deque<Sample> samples_;  // oldest first, at most a window's worth
};

}  // namespace mirvo::web
