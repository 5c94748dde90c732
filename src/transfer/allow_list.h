#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace mirvo::transfer {

// The peers MIRVO_ALLOW lets in: IPv4 addresses and CIDR blocks separated
// by commas ("10.1.2.3,192.0.2.0/24"; blanks around an entry are ignored).
// A text that does not parse allows nobody: a typo must not open the ports.
// Fixed storage, so it is set up and read without allocating.
class AllowList {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Allows everyone.
  AllowList() = default;
  static AllowList parse(const char *text);

  // `address` in network byte order.
  bool allows(in_addr_t address) const;
  bool everyone() const { return everyone_; }
  bool valid() const { return problem_[0] == '\0'; }
  // What could not be parsed, empty when the list is valid.
  const char *problem() const { return problem_; }

 private:
  struct Block {
    std::uint32_t network = 0;  // host byte order, host bits cleared
    std::uint32_t mask = 0;
  };
  bool add(const char *entry, std::size_t length);

  Block blocks_[kCapacity];
  std::size_t count_ = 0;
  bool everyone_ = true;
  char problem_[96] = {};
};

}  // namespace mirvo::transfer
