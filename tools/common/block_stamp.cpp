#include "block_stamp.h"

#include <cstring>

#include "crc32c.h"

namespace mirvo::tools {
namespace {

constexpr std::size_t kSequenceSize = 8;
constexpr std::size_t kChecksumAt = 8;
constexpr std::size_t kFillerAt = 12;

void put_le(unsigned char *at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le(const unsigned char *at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  return value;
}

std::uint32_t checksum(const unsigned char *payload) {
  const std::uint32_t head = crc32c(payload, kSequenceSize);
  return crc32c(payload + kFillerAt, kStampedPayloadSize - kFillerAt, head);
}

// splitmix64: a filler that differs from block to block, so a block sent
// twice from a stale buffer cannot pass for its successor.
std::uint64_t next_filler(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

void stamp_block(unsigned char *payload, std::uint64_t sequence) {
  put_le(payload, sequence, kSequenceSize);
  std::uint64_t state = sequence;
  std::size_t at = kFillerAt;
  for (; at + 8 <= kStampedPayloadSize; at += 8) {
    const std::uint64_t word = next_filler(state);
    std::memcpy(payload + at, &word, sizeof word);
  }
  const std::uint64_t last = next_filler(state);
  std::memcpy(payload + at, &last, kStampedPayloadSize - at);
  put_le(payload + kChecksumAt, checksum(payload), 4);
}

StampCheck check_block(const unsigned char *payload) {
  const auto stored = static_cast<std::uint32_t>(get_le(payload + kChecksumAt, 4));
  return {get_le(payload, kSequenceSize), stored == checksum(payload)};
}

}  // namespace mirvo::tools
