#pragma once

// Byte layouts of the producer's two ports.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire_protocol.h"

namespace mirvo::rx {

using Command = std::array<unsigned char, wire::kControlSize>;
using AddressMessage = std::array<unsigned char, wire::kAddressMessageSize>;

// A data-port command: code in byte 3, a recognisable tail in bytes 4-11
// that the producer echoes in its reply.
Command make_command(int code);

// The little-endian status in bytes 0-3 of a reply or data message.
std::uint32_t status_of(const unsigned char *message);

// REPLY_OK and eight 0x5A bytes.
bool is_data_header(const unsigned char *header);

// An address-service request: the command in byte 15.
AddressMessage address_request(unsigned char command);

// The acknowledgement begins with wire::kAddressMagic, big-endian.
bool is_address_ack(const unsigned char *message);

// "REPLY_FAIL (1)", "0x7f7f7f7f".
std::string status_text(std::uint32_t status);

// "01 9e c6 e2", for texts about malformed bytes.
std::string hex(const unsigned char *bytes, std::size_t size);

}  // namespace mirvo::rx
