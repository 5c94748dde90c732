#pragma once

// The demo producer's blocks carry their own identity so that the receiver
// can tell lost, repeated, reordered and damaged blocks apart:
//   payload bytes 0-7   sequence number, little-endian, from 0
//   payload bytes 8-11  CRC-32C of the rest of the payload, little-endian
//   payload bytes 12-   filler derived from the sequence number

#include <cstddef>
#include <cstdint>

#include "wire_protocol.h"

namespace mirvo::tools {

inline constexpr std::size_t kStampedPayloadSize = wire::kPayloadSize;

// Writes the stamp for `sequence` over the kStampedPayloadSize bytes at `payload`.
void stamp_block(unsigned char *payload, std::uint64_t sequence);

struct StampCheck {
  std::uint64_t sequence;  // as found in the block, trustworthy only when intact
  bool intact;             // the checksum matches
};

StampCheck check_block(const unsigned char *payload);

}  // namespace mirvo::tools
