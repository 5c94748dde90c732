#include "block_stamp.h"

#include <cstring>

#include "block_filler.h"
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

}  // namespace

// The filler is splitmix64 from the sequence number: it differs from block
// to block, so a block sent twice from a stale buffer cannot pass for its
// successor.
void stamp_block(unsigned char *payload, std::uint64_t sequence) {
  put_le(payload, sequence, kSequenceSize);
  constexpr std::size_t kWords = (kStampedPayloadSize - kFillerAt) / 8;
  constexpr std::size_t kTail = (kStampedPayloadSize - kFillerAt) % 8;
  fill_splitmix(payload + kFillerAt, kWords, sequence);
  if constexpr (kTail > 0) {
    const std::uint64_t last = splitmix64_at(sequence, kWords + 1);
    std::memcpy(payload + kFillerAt + 8 * kWords, &last, kTail);
  }
  put_le(payload + kChecksumAt, checksum(payload), 4);
}

StampCheck check_block(const unsigned char *payload) {
  const auto stored = static_cast<std::uint32_t>(get_le(payload + kChecksumAt, 4));
  return {get_le(payload, kSequenceSize), stored == checksum(payload)};
}

}  // namespace mirvo::tools
