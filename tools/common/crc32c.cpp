#include "crc32c.h"

#include <array>
#include <cstring>

namespace mirvo::tools {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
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

// Every block passes through the checksum on both sides, so the SSE 4.2
// instruction is worth the runtime check.
__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(const unsigned char *bytes,
                                                          std::size_t size, std::uint32_t crc) {
  std::uint64_t wide = crc;
  for (; size >= 8; bytes += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    wide = __builtin_ia32_crc32di(wide, word);
  }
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

}  // namespace mirvo::tools
