#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block_stamp.h"
#include "verify_counts.h"

namespace mirvo::tools {

// Where a producer's numbering stands when a run ends; the producer
// process's next run (after a reconnect, a reload, a restart of its
// session) goes on from here, so that only real gaps count as lost.
struct StampCarry {
  std::uint64_t next = 0;  // the stamp the producer's next block should carry
  // A block of this producer has been seen: the next run may go on from
  // `next`. Before that, a run may also begin at a stamp far from 0 (a
  // producer process older than the one checking it).
  bool seen = false;
  // The stamp and the arrival time from which the producer's numbering is
  // bounded (see stamp_checker.cpp).
  std::uint64_t anchor = 0;
  std::int64_t anchor_ns = 0;
};

// Checks the stamps of one run's blocks (tools/common/block_stamp.h). A
// run expects the carried `next`, or 0 (a new producer process). A forward
// jump counts the blocks it skipped lost until they turn up late
// (reordered); a number seen before is duplicated; a checksum mismatch, or
// a jump further than the producer can have numbered, is corrupt and leaves
// the expected number where it was. Memory is bounded whatever the stamps
// say, and no count wraps: duplicated + reordered + corrupt is at most the
// blocks checked, lost at most what the producer can have numbered.
class StampChecker {
 public:
  explicit StampChecker(StampCarry carry = {});

  // Checks one payload (kStampedPayloadSize bytes), the index-th block of
  // the run. `at_ns`: its arrival in nanoseconds, on a clock that does not
  // go back over the runs of one carry (steady_clock; a clock that does go
  // back only makes the bound tighter). Returns what is wrong with the
  // block, or "".
  std::string check(const unsigned char *payload, std::uint64_t index, std::int64_t at_ns);
  // The same for a stamp check_block() has read already.
  std::string check(const StampCheck &stamp, std::uint64_t index, std::int64_t at_ns);

  // `blocks` received after the last one checked were not stored, and the
  // caller counts them with their reason: the producer's numbering goes on
  // past them, so that the next run does not count them lost as well.
  void passed_over(std::uint64_t blocks);

  const VerifyCounts &counts() const { return counts_; }
  // Where the producer's next run goes on.
  StampCarry carry() const { return carry_; }

 private:
  bool missing(std::uint64_t sequence) const;
  void set_missing(std::uint64_t sequence, bool missing);
  void advance_to(std::uint64_t sequence);

  StampCarry carry_;
  bool started_ = false;  // a block of this run has been checked
  // Whether each of the kRemembered numbers below carry_.next is missing,
  // by sequence modulo kRemembered; empty until the run's first gap.
  std::vector<std::uint64_t> missing_;
  VerifyCounts counts_;
};

// steady_clock now, in nanoseconds, as check() takes it.
std::int64_t stamp_clock_ns();

}  // namespace mirvo::tools
