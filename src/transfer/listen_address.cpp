#include "listen_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mirvo::transfer {
namespace {

// The kernel's own table of local routes marks every broadcast address it
// answers, the loopback network's (127.255.255.255) too, which no interface
// lists: "|-- 127.255.255.255" followed by "/32 link BROADCAST".
bool is_routed_broadcast(in_addr_t address) {
  std::FILE *table = std::fopen("/proc/net/fib_trie", "re");
  if (table == nullptr) return false;
  char line[256];
  in_addr last{};
  bool have_last = false;
  bool found = false;
  for (int lines = 0; lines < 100000 && !found && std::fgets(line, sizeof line, table); ++lines) {
    if (const char *entry = std::strstr(line, "-- ")) {
      char text[INET_ADDRSTRLEN] = {};
      std::sscanf(entry + 3, "%15[0-9.]", text);
      have_last = ::inet_pton(AF_INET, text, &last) == 1;
    } else if (have_last && std::strstr(line, "BROADCAST") != nullptr) {
      found = last.s_addr == address;
    }
  }
  std::fclose(table);
  return found;
}

// A directed broadcast address of one of this host's interfaces.
bool is_interface_broadcast(in_addr_t address) {
  if (is_routed_broadcast(address)) return true;
  ifaddrs *interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs *each = interfaces; each != nullptr && !found; each = each->ifa_next) {
    if ((each->ifa_flags & IFF_BROADCAST) == 0 || each->ifa_broadaddr == nullptr ||
        each->ifa_broadaddr->sa_family != AF_INET)
      continue;
    const auto *broadcast = reinterpret_cast<const sockaddr_in *>(each->ifa_broadaddr);
    found = broadcast->sin_addr.s_addr == address;
  }
  ::freeifaddrs(interfaces);
  return found;
}

}  // namespace

// The kernel lets a socket bind to a broadcast or multicast address, where
// no server can ever connect: only a unicast address is taken.
const char *listen_problem(const char *text, in_addr_t *address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text, &parsed) != 1) return "not an IPv4 address";
  *address = parsed.s_addr;
  const std::uint32_t host = ntohl(parsed.s_addr);
  if (host == INADDR_ANY) return "the unspecified address (unset it to listen on every address)";
  if (host == INADDR_BROADCAST || is_interface_broadcast(parsed.s_addr))
    return "a broadcast address";
  if ((host >> 28) == 0xe) return "a multicast address";
  if ((host >> 28) == 0xf) return "a reserved address";
  return nullptr;
}

}  // namespace mirvo::transfer
