#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "backoff.h"

namespace mirvo::service {

// Tells a session that ends as soon as it begins (a producer that connects,
// sends a block and closes, again and again) from one that streamed: the
// short one is a failure for the back-off, so that such a producer is
// retried at the back-off's pace, not a run every few hundred milliseconds.
class FlapWatch {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Under a second and under ten blocks (160 KiB): no acquisition is that
  // short, while a burst that brought more in that time has data worth
  // reconnecting for at once.
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::uint64_t kFewBlocks = 10;
  // Short sessions in a row before the log says so: one is a producer
  // restarting, five are a pattern.
  static constexpr int kSaidAfter = 5;

  static bool is_short(Duration lasted, std::uint64_t blocks) {
    return lasted < kWindow && blocks < kFewBlocks;
  }

  // Counts one session's end; true when it was short. A session that lasted
  // ends the episode.
  bool ended(Duration lasted, std::uint64_t blocks) {
    if (!is_short(lasted, blocks)) {
      in_a_row_ = 0;
      said_ = false;
      return false;
    }
    if (in_a_row_ < kSaidAfter) ++in_a_row_;
    return true;
  }

  // The log line of the episode, once, when its row is long enough; else empty.
  std::string to_say() {
    if (said_ || in_a_row_ < kSaidAfter) return {};
    said_ = true;
    return "sessions end within a second of starting (" + std::to_string(kSaidAfter) +
           " in a row); backing off up to " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(Backoff::kLongest).count()) +
           " s";
  }

  // What a short session's run says in its row: its length, rounded up to a
  // tenth of a second.
  static std::string run_error(Duration lasted) {
    const double tenths = std::ceil(std::chrono::duration<double>(lasted).count() * 10);
    char text[64];
    std::snprintf(text, sizeof text, "the session ended within %.1f s of starting",
                  std::max(tenths, 1.0) / 10);
    return text;
  }

 private:
  int in_a_row_ = 0;
  bool said_ = false;
};

static_assert(FlapWatch::kWindow == std::chrono::seconds(1), "the log line says \"a second\"");

}  // namespace mirvo::service
