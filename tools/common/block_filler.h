#pragma once

#include <cstddef>
#include <cstdint>

namespace mirvo::tools {

// Writes `words` little-endian 64-bit words to `out` (any alignment): word i
// is splitmix64's output number i + 1 from the state `sequence`.
void fill_splitmix(unsigned char *out, std::size_t words, std::uint64_t sequence);

inline constexpr std::uint64_t kSplitmixGamma = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kSplitmixFirstMix = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t kSplitmixSecondMix = 0x94D049BB133111EBULL;

// Output number `index` (from 1) of splitmix64 started at `seed`.
constexpr std::uint64_t splitmix64_at(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + index * kSplitmixGamma;
  z = (z ^ (z >> 30)) * kSplitmixFirstMix;
  z = (z ^ (z >> 27)) * kSplitmixSecondMix;
  return z ^ (z >> 31);
}

}  // namespace mirvo::tools
