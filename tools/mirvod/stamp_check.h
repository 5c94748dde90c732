#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "run_record.h"

namespace mirvo::service {

// Checks the stamps of mirvo-produce blocks over one run. A producer
// process numbers its blocks from 0 and goes on numbering them in its next
// session, so a run expects either 0 (a new process) or where the previous
// run of the producer left off. A block after a gap counts the gap as lost
// until the missing blocks turn up late (reordered); a number seen before
// is duplicated; a checksum mismatch is corrupt.
class StampCheck {
 public:
  explicit StampCheck(std::uint64_t continues_at) : next_(continues_at) {}
  // What is wrong with the block, the index-th of the run, or "".
  std::string check(const unsigned char *payload, std::uint64_t index);
  store::VerifyCounts counts() const;
  // Where the producer's next run should go on.
  std::uint64_t next() const { return next_; }

 private:
  std::uint64_t next_;
  bool started_ = false;
  std::set<std::uint64_t> missing_;   // below next_, not yet seen
  std::uint64_t missing_beyond_ = 0;  // lost in gaps too long to remember one by one
  store::VerifyCounts counts_;
};

}  // namespace mirvo::service
