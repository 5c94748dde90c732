#pragma once

#include <cstddef>
#include <cstdint>

namespace mirvo::tools {

// CRC-32C one bit at a time, straight from the polynomial: the reference the
// table and the hardware lanes are held against.
inline std::uint32_t crc_bitwise(const unsigned char *bytes, std::size_t size, std::uint32_t crc) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0);
  }
  return ~crc;
}

}  // namespace mirvo::tools
