#pragma once

#include <cstdint>
#include <limits>

namespace mirvo {

// No count goes above this: it fits the catalog's signed 64-bit integers,
// and a sum of counts stops here instead of wrapping.
inline constexpr std::uint64_t kCountLimit = std::numeric_limits<std::int64_t>::max();

inline std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  if (a >= kCountLimit || b >= kCountLimit - a) return kCountLimit;
  return a + b;
}

// What checking a producer's stamps found over a run (or, summed, over runs).
struct VerifyCounts {
  std::uint64_t lost = 0, duplicated = 0, reordered = 0, corrupt = 0;

  bool clean() const { return lost == 0 && duplicated == 0 && reordered == 0 && corrupt == 0; }
  VerifyCounts &operator+=(const VerifyCounts &other) {
    lost = add_counts(lost, other.lost);
    duplicated = add_counts(duplicated, other.duplicated);
    reordered = add_counts(reordered, other.reordered);
    corrupt = add_counts(corrupt, other.corrupt);
    return *this;
  }
  friend VerifyCounts operator+(VerifyCounts a, const VerifyCounts &b) { return a += b; }
  bool operator==(const VerifyCounts &) const = default;
};

}  // namespace mirvo
