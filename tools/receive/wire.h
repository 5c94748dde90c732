#pragma once

// Byte layouts of the producer's two ports.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mirvotransfer.h"

namespace mirvo::receive {

using Command = std::array<unsigned char, MIRVO_CONTROL_SIZE>;

// A data-port command: code in byte 3, a recognisable tail in bytes 4-11
// that the producer must echo in its reply.
Command make_command(int code);

// The little-endian status in bytes 0-3 of a reply or data message.
std::uint32_t status_of(const unsigned char *message);

// "REPLY_FAIL (1)", "0x7f7f7f7f".
std::string status_text(std::uint32_t status);

// "01 9e c6 e2", for messages about malformed bytes.
std::string hex(const unsigned char *bytes, std::size_t size);

}  // namespace mirvo::receive
