#include "stamp_checker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "block_stamp.h"

namespace mirvo::tools {
namespace {

// The bound on a producer's numbering. From its anchor (the stamp of a new
// process's block 0, or the first block this carry saw) a producer numbers
// at most kSlackBlocks + kBlocksPerSecond * (seconds since the anchor's
// arrival) blocks. kBlocksPerSecond is one block per 100 ns, 1.3 Tbit/s of
// payload: ten times a 100 Gbit/s link, and more than a producer can fill
// 16 KiB blocks in memory. kSlackBlocks (1 GiB of blocks) covers what the
// producer's buffers and a late first block can hide. Measured from the
// anchor rather than from the previous block, the bound holds across a
// hold-back, when the blocks after it arrive back to back. A stamp beyond
// it is corrupt; so lost stays below the bound, and arithmetic on stamps
// (below kSequenceLimit: 14,000 years at the ceiling rate) cannot wrap.
constexpr std::uint64_t kSlackBlocks = 65536;
constexpr std::uint64_t kNanosecondsPerBlock = 100;
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 62;

// Gaps are remembered number by number this far below the expected one, so
// that a late block is told from a duplicate; older ones stay lost, and a
// block that old counts as a duplicate.
constexpr std::uint64_t kRemembered = 65536;
constexpr std::uint64_t kWordBits = 64;

std::uint64_t numbering_bound(const StampCarry &carry, std::int64_t at_ns) {
  const std::uint64_t elapsed =
      at_ns > carry.anchor_ns
          ? static_cast<std::uint64_t>(at_ns) - static_cast<std::uint64_t>(carry.anchor_ns)
          : 0;
  return kSlackBlocks + elapsed / kNanosecondsPerBlock;
}

std::string blocks_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

}  // namespace

std::int64_t stamp_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StampChecker::StampChecker(StampCarry carry) : carry_(carry) {}

bool StampChecker::missing(std::uint64_t sequence) const {
  if (missing_.empty()) return false;
  const std::uint64_t slot = sequence % kRemembered;
  return (missing_[slot / kWordBits] >> (slot % kWordBits) & 1) != 0;
}

void StampChecker::set_missing(std::uint64_t sequence, bool missing) {
  if (missing_.empty()) return;  // nothing missing yet
  const std::uint64_t slot = sequence % kRemembered;
  const std::uint64_t bit = std::uint64_t{1} << (slot % kWordBits);
  if (missing)
    missing_[slot / kWordBits] |= bit;
  else
    missing_[slot / kWordBits] &= ~bit;
}

// Marks carry_.next .. sequence - 1 missing and `sequence` seen. A slot
// reused here held a number that falls out of what is remembered.
void StampChecker::advance_to(std::uint64_t sequence) {
  std::uint64_t from = carry_.next;
  // The table is made at the first gap: a run without one needs none.
  if (sequence > from && missing_.empty()) missing_.assign(kRemembered / kWordBits, 0);
  if (sequence - from >= kRemembered) {
    missing_.assign(kRemembered / kWordBits, ~std::uint64_t{0});
  } else {
    while (from < sequence && from % kWordBits != 0) set_missing(from++, true);
    for (; sequence - from >= kWordBits; from += kWordBits)
      missing_[from % kRemembered / kWordBits] = ~std::uint64_t{0};
    while (from < sequence) set_missing(from++, true);
  }
  set_missing(sequence, false);
  counts_.lost += sequence - carry_.next;
  carry_.next = sequence + 1;
}

void StampChecker::passed_over(std::uint64_t blocks) {
  if (!carry_.seen) return;
  const std::uint64_t room = carry_.next < kSequenceLimit ? kSequenceLimit - carry_.next : 0;
  carry_.next += std::min(blocks, room);
}

std::string StampChecker::check(const unsigned char *payload, std::uint64_t index,
                                std::int64_t at_ns) {
  return check(check_block(payload), index, at_ns);
}

std::string StampChecker::check(const StampCheck &stamp, std::uint64_t index, std::int64_t at_ns) {
  const auto where = [index] { return "block " + std::to_string(index) + ": "; };
  const bool first = !std::exchange(started_, true);
  if (!stamp.intact) {
    ++counts_.corrupt;
    // Damage usually spares the sequence field: let the block fill its
    // place so that it is not counted lost as well.
    if (stamp.sequence == carry_.next && carry_.next < kSequenceLimit) advance_to(carry_.next);
    return where() + "checksum mismatch (corrupt), sequence field " +
           std::to_string(stamp.sequence);
  }
  const std::uint64_t sequence = stamp.sequence;
  // A run that begins at 0 is a new producer process.
  if (first && sequence == 0) {
    carry_ = StampCarry{0, true, 0, at_ns};
    missing_.clear();
  }
  if (!carry_.seen) carry_.anchor_ns = at_ns;
  if (sequence == carry_.next) {
    advance_to(sequence);
    carry_.seen = true;
    return {};
  }
  if (sequence > carry_.next) {
    const std::uint64_t bound = numbering_bound(carry_, at_ns);
    if (sequence >= kSequenceLimit || sequence - carry_.anchor > bound) {
      if (carry_.seen || sequence >= kSequenceLimit) {
        ++counts_.corrupt;
        return where() + "sequence " + std::to_string(sequence) +
               " is further than the producer can have numbered (at most " +
               std::to_string(carry_.anchor + bound) + "): counted corrupt";
      }
      // The first block this carry sees, far from 0: the producer process
      // numbered its earlier blocks before anyone checked them.
      carry_ = StampCarry{sequence, true, sequence, at_ns};
      advance_to(sequence);
      return where() + "numbering begins at " + std::to_string(sequence) +
             ": the producer's earlier blocks were never checked here";
    }
    const std::uint64_t gap = sequence - carry_.next;
    advance_to(sequence);
    carry_.seen = true;
    return where() + "sequence " + std::to_string(sequence) + ", " + blocks_text(gap) +
           " missing before it";
  }
  if (carry_.next - sequence <= kRemembered && missing(sequence)) {
    set_missing(sequence, false);
    --counts_.lost;
    ++counts_.reordered;
    return where() + "sequence " + std::to_string(sequence) + " arrived late (reordered)";
  }
  ++counts_.duplicated;
  return where() + "sequence " + std::to_string(sequence) + " seen before (duplicate)";
}

}  // namespace mirvo::tools
