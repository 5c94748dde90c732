#pragma once

#include <chrono>

namespace mirvo::service {

// The pause before the next attempt to reach a producer that refused or
// failed: 0.1 s, doubling up to 5 s, back to the start after a good session.
class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirst{100};
  static constexpr Duration kLongest{5000};

  Duration next() {
    const Duration pause = pause_;
    pause_ = std::min(pause_ * 2, kLongest);
    return pause;
  }
  void reset() { pause_ = kFirst; }

 private:
  Duration pause_ = kFirst;
};

}  // namespace mirvo::service
