/*
 * Turns a comma-separated text into a fixed table of network and mask pairs and tests peer
 * addresses against it. parse cuts the text at the commas and passes each piece to add, which
 * stores one block or records a problem and empties the table. As parse clears everyone_ first, a
 * refused text leaves a list that matches no address.
 */
#include "allow_list.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace mirvo::transfer {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// "0" to "32", digits only.
bool parse_prefix(const char *text, std::size_t length, int *prefix) {
  // Two digits at most keep value below 100, so the sum cannot overflow before the range check.
  if (length == 0 || length > 2) return false;
  int value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (value > 32) return false;
  *prefix = value;
  return true;
}

}  // namespace

AllowList AllowList::parse(const char *text) {
  AllowList list;
  list.everyone_ = false;
  const char *at = text;
  for (;;) {
    const char *end = std::strchr(at, ',');
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    if (!list.add(at, length)) return list;
    if (end == nullptr) return list;
    at = end + 1;
  }
}

bool AllowList::add(const char *entry, std::size_t length) {
  while (length > 0 && blank(*entry)) ++entry, --length;
  while (length > 0 && blank(entry[length - 1])) --length;
  const int shown = static_cast<int>(length < 40 ? length : 40);
  const auto refuse = [&](const char *why) {
    std::snprintf(problem_, sizeof problem_, "\"%.*s\" (%s)", shown, entry, why);
    // Blocks stored from earlier entries are dropped too; one bad entry voids the list.
    count_ = 0;
    return false;
  };
  if (length == 0) return refuse("empty entry");
  if (count_ == kCapacity) return refuse("more than 64 entries");

  const char *slash = static_cast<const char *>(std::memchr(entry, '/', length));
  const std::size_t address_length =
      slash != nullptr ? static_cast<std::size_t>(slash - entry) : length;
  char address_text[INET_ADDRSTRLEN];
  in_addr address{};
  if (address_length >= sizeof address_text) return refuse("not an IPv4 address");
  std::memcpy(address_text, entry, address_length);
  address_text[address_length] = '\0';
  // inet_pton takes exactly four decimal parts: no octal, hex or short forms.
  if (::inet_pton(AF_INET, address_text, &address) != 1) return refuse("not an IPv4 address");

  int prefix = 32;
  if (slash != nullptr && !parse_prefix(slash + 1, length - address_length - 1, &prefix))
    return refuse("prefix length not 0 to 32");
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0; /24 gives
  // 0xFFFFFF00.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  blocks_[count_++] = {ntohl(address.s_addr) & mask, mask};
  return true;
}

bool AllowList::allows(in_addr_t address) const {
  if (everyone_) return true;
  const std::uint32_t host_order = ntohl(address);
  for (std::size_t i = 0; i < count_; ++i)
    if ((host_order & blocks_[i].mask) == blocks_[i].network) return true;
  return false;
}

}  // namespace mirvo::transfer
