#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mirvo::receive {

struct VerifyCounts {
  std::uint64_t lost = 0, duplicated = 0, reordered = 0, corrupt = 0;
  bool clean() const { return lost + duplicated + reordered + corrupt == 0; }
};

// Follows the sequence numbers of mirvo-produce blocks (from 0). A gap is
// counted lost until the missing block turns up late, then it is reordered;
// a number seen before is a duplicate; a checksum mismatch is corrupt.
class Verifier {
 public:
  // Checks one payload, the index-th block of the session (from 0). Returns
  // a description of what is wrong with it, or an empty string.
  std::string check(const unsigned char *payload, std::uint64_t index);
  VerifyCounts counts() const;

 private:
  void forget_missing(std::uint64_t sequence);
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::uint64_t> missing_;  // first -> one past the last
  VerifyCounts counts_;
};

}  // namespace mirvo::receive
