// CRC-32C: the lane-interleaved hardware path and the byte table against a
// bit-at-a-time reference, over lengths that end each of its stages early,
// late and exactly, from misaligned starts and from a running checksum.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crc32c.h"
#include "crc32c_reference.h"

namespace mirvo::tools {
namespace {

std::vector<unsigned char> random_bytes(std::size_t size) {
  std::mt19937_64 generator(0x5EED);
  std::vector<unsigned char> bytes(size);
  for (auto &byte : bytes) byte = static_cast<unsigned char>(generator());
  return bytes;
}

using Crc = std::uint32_t (*)(const void *, std::size_t, std::uint32_t);

struct Implementation {
  const char *name;
  Crc crc;
};

const Implementation kImplementations[] = {{"Dispatched", crc32c}, {"Portable", crc32c_portable}};

class Crc32c : public ::testing::TestWithParam<Implementation> {};

TEST_P(Crc32c, KnownVectors) {
  struct Vector {
    std::vector<unsigned char> bytes;
    std::uint32_t crc;
  };
  std::vector<unsigned char> ascending(32);
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<unsigned char>(i);
  const std::string digits = "123456789";
  const Vector vectors[] = {
      {{}, 0x00000000},
      {{digits.begin(), digits.end()}, 0xE3069283},
      {std::vector<unsigned char>(32, 0x00), 0x8A9136AA},
      {std::vector<unsigned char>(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
  };
  for (const Vector &vector : vectors)
    EXPECT_EQ(GetParam().crc(vector.bytes.data(), vector.bytes.size(), 0), vector.crc)
        << std::hex << "over " << vector.bytes.size() << " bytes";
}

// Every short length, and the lengths around each stage's edge: a round of
// three short lanes (768 bytes), of three long lanes (6144), a block's
// checksummed span (16360), a block, and a length that leaves every stage a
// remainder.
TEST_P(Crc32c, MatchesBitwiseReferenceAtEveryLengthAndOffset) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (const std::size_t edge : {768u, 1536u, 6144u, 6912u, 12288u})
    for (const std::size_t length : {edge - 1, edge, edge + 1, edge + 7, edge + 8, edge + 9})
      lengths.push_back(length);
  for (const std::size_t length : {16360u, 16372u, 16384u, 65536u + 7u}) lengths.push_back(length);

  const std::vector<unsigned char> bytes = random_bytes(65536 + 7 + 16);
  for (const std::size_t offset : {0u, 1u, 3u, 7u, 12u}) {
    for (const std::size_t length : lengths) {
      const unsigned char *start = bytes.data() + offset;
      ASSERT_EQ(GetParam().crc(start, length, 0), crc_bitwise(start, length, 0))
          << "length " << length << " from offset " << offset;
    }
  }
}

TEST_P(Crc32c, ContinuesFromARunningChecksum) {
  const std::vector<unsigned char> bytes = random_bytes(16372 + 3);
  const unsigned char *start = bytes.data() + 3;
  const std::size_t total = 16372;
  const std::uint32_t whole = crc_bitwise(start, total, 0);
  for (const std::size_t first : {0u, 1u, 8u, 12u, 767u, 768u, 6145u, 9000u, 16371u, 16372u}) {
    const std::uint32_t head = GetParam().crc(start, first, 0);
    EXPECT_EQ(GetParam().crc(start + first, total - first, head), whole) << "split at " << first;
  }
  // A non-zero starting checksum runs through the first lane of every round.
  for (const std::uint32_t initial : {0x00000001u, 0xDEADBEEFu, 0xFFFFFFFFu})
    EXPECT_EQ(GetParam().crc(start, total, initial), crc_bitwise(start, total, initial))
        << std::hex << "from " << initial;
}

INSTANTIATE_TEST_SUITE_P(Implementations, Crc32c, ::testing::ValuesIn(kImplementations),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::tools
