// The block stamp: byte for byte what the format describes (a plain
// splitmix64 chain and a bit-at-a-time CRC written out here), and a stamped
// block checks intact while damage anywhere in it does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block_filler.h"
#include "block_stamp.h"
#include "crc32c_reference.h"

namespace mirvo::tools {
namespace {

std::uint64_t splitmix_next(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void put_le(unsigned char *at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::vector<unsigned char> reference_stamp(std::uint64_t sequence) {
  std::vector<unsigned char> payload(kStampedPayloadSize);
  put_le(payload.data(), sequence, 8);
  std::uint64_t state = sequence;
  for (std::size_t at = 12; at < payload.size(); at += 8) {
    const std::uint64_t word = splitmix_next(state);
    for (std::size_t i = 0; i < 8 && at + i < payload.size(); ++i)
      payload[at + i] = static_cast<unsigned char>(word >> (8 * i));
  }
  const std::uint32_t head = crc_bitwise(payload.data(), 8, 0);
  put_le(payload.data() + 8, crc_bitwise(payload.data() + 12, payload.size() - 12, head), 4);
  return payload;
}

// Where two byte strings first differ, for a failure message.
std::string first_difference(const unsigned char *actual,
                             const std::vector<unsigned char> &expected) {
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (actual[i] != expected[i])
      return "byte " + std::to_string(i) + ": " + std::to_string(actual[i]) + " instead of " +
             std::to_string(expected[i]);
  return "none";
}

class BlockStamp : public ::testing::TestWithParam<std::uint64_t> {};

// Stamped at an odd address, as a payload after a control header may be.
TEST_P(BlockStamp, IsByteForByteTheReference) {
  const std::vector<unsigned char> expected = reference_stamp(GetParam());
  std::vector<unsigned char> buffer(kStampedPayloadSize + 3, 0xA5);
  unsigned char *payload = buffer.data() + 1;
  stamp_block(payload, GetParam());
  EXPECT_EQ(std::memcmp(payload, expected.data(), expected.size()), 0)
      << "first difference at " << first_difference(payload, expected);
  EXPECT_EQ(buffer.front(), 0xA5) << "wrote before the payload";
  EXPECT_EQ(buffer[1 + kStampedPayloadSize], 0xA5) << "wrote past the payload";
}

TEST_P(BlockStamp, ChecksIntactWithItsSequence) {
  std::vector<unsigned char> payload(kStampedPayloadSize);
  stamp_block(payload.data(), GetParam());
  const StampCheck check = check_block(payload.data());
  EXPECT_TRUE(check.intact);
  EXPECT_EQ(check.sequence, GetParam());
}

// One flipped bit in the sequence, in the checksum, at the filler's start and
// in the payload's last byte.
TEST_P(BlockStamp, DamageAnywhereIsFound) {
  for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{11},
                               std::size_t{12}, std::size_t{6000}, kStampedPayloadSize - 1}) {
    std::vector<unsigned char> payload(kStampedPayloadSize);
    stamp_block(payload.data(), GetParam());
    payload[at] ^= 0x10;
    EXPECT_FALSE(check_block(payload.data()).intact) << "damage at byte " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, BlockStamp,
                         ::testing::Values(0u, 1u, std::uint64_t{1} << 32, ~std::uint64_t{0},
                                           0x9E3779B97F4A7C15ULL, 0x0123456789ABCDEFULL, 3658u,
                                           0xFFFFFFFF00000001ULL));

// Every word count around the vector width: the vector loop and the scalar
// remainder each give the chain's words, and nothing past the last.
TEST(SplitmixFiller, EveryWordCountMatchesTheChain) {
  for (std::size_t words = 0; words <= 40; ++words) {
    std::vector<unsigned char> buffer(8 * words + 9, 0xA5);
    fill_splitmix(buffer.data() + 1, words, 77);
    std::uint64_t state = 77;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word;
      std::memcpy(&word, buffer.data() + 1 + 8 * i, sizeof word);
      ASSERT_EQ(word, splitmix_next(state)) << "word " << i << " of " << words;
    }
    for (std::size_t i = 1 + 8 * words; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 0xA5) << "wrote past " << words << " words";
    EXPECT_EQ(buffer.front(), 0xA5);
  }
}

}  // namespace
}  // namespace mirvo::tools
