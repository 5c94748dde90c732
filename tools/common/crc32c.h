#pragma once

#include <cstddef>
#include <cstdint>

namespace mirvo::tools {

// CRC-32C (Castagnoli), continuing from `crc` (0 for a fresh checksum).
std::uint32_t crc32c(const void *data, std::size_t size, std::uint32_t crc = 0);

}  // namespace mirvo::tools
