#include "crc32c.h"

#include <array>
#include <cstring>

namespace mirvo::tools {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

using ByteTable = std::array<std::uint32_t, 256>;

constexpr ByteTable make_table() {
  ByteTable table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) != 0 ? kPolynomial : 0);
    table[i] = value;
  }
  return table;
}

constexpr auto kTable = make_table();

std::uint32_t crc_portable(const unsigned char *bytes, std::size_t size, std::uint32_t crc) {
  for (std::size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kTable[(crc ^ bytes[i]) & 0xFF];
  return crc;
}

// What `zeros` zero bytes do to a (non-inverted) CRC register, one table per
// register byte; the operator is linear, so four lookups apply it.
struct ZerosShift {
  std::array<ByteTable, 4> tables{};

  std::uint32_t operator()(std::uint32_t crc) const {
    return tables[0][crc & 0xFF] ^ tables[1][(crc >> 8) & 0xFF] ^ tables[2][(crc >> 16) & 0xFF] ^
           tables[3][crc >> 24];
  }
};

constexpr ZerosShift make_zeros_shift(std::size_t zeros) {
  std::array<std::uint32_t, 32> bit_images{};
  for (std::size_t bit = 0; bit < 32; ++bit) {
    std::uint32_t crc = std::uint32_t{1} << bit;
    for (std::size_t i = 0; i < zeros; ++i) crc = (crc >> 8) ^ kTable[crc & 0xFF];
    bit_images[bit] = crc;
  }
  ZerosShift shift;
  for (std::size_t byte = 0; byte < 4; ++byte) {
    for (std::uint32_t value = 0; value < 256; ++value) {
      std::uint32_t image = 0;
      for (std::size_t bit = 0; bit < 8; ++bit)
        if ((value >> bit) & 1) image ^= bit_images[8 * byte + bit];
      shift.tables[byte][value] = image;
    }
  }
  return shift;
}

// crc32q has a latency of three cycles and a throughput of one, so three
// independent lanes keep it busy; a lane's length is what its shift table
// was made for. A block's checksum covers 16360 bytes: two long rounds, then
// short ones, then under 768 bytes one word after another.
constexpr std::size_t kLongLane = 2048;
constexpr std::size_t kShortLane = 256;
constexpr ZerosShift kLongShift = make_zeros_shift(kLongLane);
constexpr ZerosShift kShortShift = make_zeros_shift(kShortLane);

inline std::uint64_t load_word(const unsigned char *at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

template <std::size_t kLane>
__attribute__((target("sse4.2"))) inline std::uint32_t
crc_three_lanes(const unsigned char *&bytes, std::size_t &size, std::uint32_t crc,
                const ZerosShift &shift) {
  for (; size >= 3 * kLane; bytes += 3 * kLane, size -= 3 * kLane) {
    std::uint64_t first = crc;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    for (std::size_t at = 0; at < kLane; at += 8) {
      first = __builtin_ia32_crc32di(first, load_word(bytes + at));
      second = __builtin_ia32_crc32di(second, load_word(bytes + kLane + at));
      third = __builtin_ia32_crc32di(third, load_word(bytes + 2 * kLane + at));
    }
    crc = shift(shift(static_cast<std::uint32_t>(first)) ^ static_cast<std::uint32_t>(second)) ^
          static_cast<std::uint32_t>(third);
  }
  return crc;
}

// Every block passes through the checksum on both sides, so the SSE 4.2
// instruction is worth the runtime check.
__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(const unsigned char *bytes,
                                                          std::size_t size, std::uint32_t crc) {
  crc = crc_three_lanes<kLongLane>(bytes, size, crc, kLongShift);
  crc = crc_three_lanes<kShortLane>(bytes, size, crc, kShortShift);
  std::uint64_t wide = crc;
  for (; size >= 8; bytes += 8, size -= 8) wide = __builtin_ia32_crc32di(wide, load_word(bytes));
  crc = static_cast<std::uint32_t>(wide);
  for (; size > 0; ++bytes, --size) crc = __builtin_ia32_crc32qi(crc, *bytes);
  return crc;
}

}  // namespace

std::uint32_t crc32c(const void *data, std::size_t size, std::uint32_t crc) {
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  const auto *bytes = static_cast<const unsigned char *>(data);
  crc = ~crc;
  crc = hardware ? crc_sse42(bytes, size, crc) : crc_portable(bytes, size, crc);
  return ~crc;
}

std::uint32_t crc32c_portable(const void *data, std::size_t size, std::uint32_t crc) {
  return ~crc_portable(static_cast<const unsigned char *>(data), size, ~crc);
}

}  // namespace mirvo::tools
