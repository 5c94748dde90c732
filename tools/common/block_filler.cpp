#include "block_filler.h"

#include <cstring>

namespace mirvo::tools {
namespace {

void fill_scalar(unsigned char *out, std::size_t from, std::size_t words, std::uint64_t sequence) {
  for (std::size_t i = from; i < words; ++i) {
    const std::uint64_t word = splitmix64_at(sequence, i + 1);
    std::memcpy(out + 8 * i, &word, sizeof word);
  }
}

// A vector of words at a time, each from its own index: no chain from one
// word to the next. Inlined into each target's function, so that it is
// compiled for that target's instructions.
using FourWords = std::uint64_t __attribute__((vector_size(32)));
using EightWords = std::uint64_t __attribute__((vector_size(64)));

template <typename Lanes>
__attribute__((always_inline)) inline void fill_vectors(unsigned char *out, std::size_t words,
                                                        std::uint64_t sequence) {
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::uint64_t);
  Lanes state{};
  for (std::size_t lane = 0; lane < kLanes; ++lane)
    state[lane] = sequence + (lane + 1) * kSplitmixGamma;
  std::size_t i = 0;
  for (; i + kLanes <= words; i += kLanes) {
    Lanes z = state;
    z = (z ^ (z >> 30)) * kSplitmixFirstMix;
    z = (z ^ (z >> 27)) * kSplitmixSecondMix;
    z ^= z >> 31;
    std::memcpy(out + 8 * i, &z, sizeof z);
    state += kLanes * kSplitmixGamma;
  }
  fill_scalar(out, i, words, sequence);
}

// Measured on a 16-kB block: scalar 1.5 us, AVX2 0.85 us (it has no 64-bit
// multiplication and builds it of three), AVX-512DQ (vpmullq) 0.2 us.
__attribute__((target("avx512f,avx512dq"))) void fill_avx512(unsigned char *out, std::size_t words,
                                                             std::uint64_t sequence) {
  fill_vectors<EightWords>(out, words, sequence);
}

__attribute__((target("avx2"))) void fill_avx2(unsigned char *out, std::size_t words,
                                               std::uint64_t sequence) {
  fill_vectors<FourWords>(out, words, sequence);
}

void fill_baseline(unsigned char *out, std::size_t words, std::uint64_t sequence) {
  fill_scalar(out, 0, words, sequence);
}

using FillFunction = void (*)(unsigned char *, std::size_t, std::uint64_t);

FillFunction pick_fill() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return fill_avx512;
  if (__builtin_cpu_supports("avx2")) return fill_avx2;
  return fill_baseline;
}

}  // namespace

void fill_splitmix(unsigned char *out, std::size_t words, std::uint64_t sequence) {
  static const FillFunction fill = pick_fill();
  fill(out, words, sequence);
}

}  // namespace mirvo::tools
