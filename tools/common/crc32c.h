#pragma once

#include <cstddef>
#include <cstdint>

namespace mirvo::tools {

// CRC-32C (Castagnoli), continuing from `crc` (0 for a fresh checksum).
// Uses SSE 4.2 where the processor has it.
std::uint32_t crc32c(const void *data, std::size_t size, std::uint32_t crc = 0);

// The same checksum from the byte table alone, as on a processor without SSE 4.2.
std::uint32_t crc32c_portable(const void *data, std::size_t size, std::uint32_t crc = 0);

}  // namespace mirvo::tools
