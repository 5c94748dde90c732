#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wire_protocol.h"

namespace mirvo::rx {
namespace {

constexpr unsigned char kHeaderFill = 0x5A;

}  // namespace

Command make_command(int code) {
  Command command{};
  command[3] = static_cast<unsigned char>(code);
  std::memcpy(command.data() + 4, "receiver", 8);
  return command;
}

std::uint32_t status_of(const unsigned char *message) {
  return std::uint32_t{message[0]} | std::uint32_t{message[1]} << 8 |
         std::uint32_t{message[2]} << 16 | std::uint32_t{message[3]} << 24;
}

bool is_data_header(const unsigned char *header) {
  return status_of(header) == wire::kReplyOk &&
         std::all_of(header + 4, header + wire::kControlSize,
                     [](unsigned char b) { return b == kHeaderFill; });
}

AddressMessage address_request(unsigned char command) {
  AddressMessage message{};
  message[15] = command;
  return message;
}

bool is_address_ack(const unsigned char *message) {
  const std::uint32_t magic = std::uint32_t{message[0]} << 24 | std::uint32_t{message[1]} << 16 |
                              std::uint32_t{message[2]} << 8 | std::uint32_t{message[3]};
  return magic == wire::kAddressMagic;
}

std::string status_text(std::uint32_t status) {
  switch (status) {
    case wire::kReplyOk: return "REPLY_OK (0)";
    case wire::kReplyFail: return "REPLY_FAIL (1)";
    case wire::kReplyNoread: return "REPLY_NOREAD (2)";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%x", status);
      return text;
    }
  }
}

std::string hex(const unsigned char *bytes, std::size_t size) {
  std::string text;
  char item[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(item, sizeof item, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += item;
  }
  return text;
}

}  // namespace mirvo::rx
