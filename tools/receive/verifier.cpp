#include "verifier.h"

#include "block_stamp.h"

namespace mirvo::receive {

std::string Verifier::check(const unsigned char *payload, std::uint64_t index) {
  const auto stamp = tools::check_block(payload);
  const std::string where = "block " + std::to_string(index) + ": ";
  if (!stamp.intact) {
    ++counts_.corrupt;
    // Damage usually spares the sequence field: let the block fill its place
    // so that it is not counted lost as well.
    if (stamp.sequence == next_) ++next_;
    return where + "checksum mismatch (corrupt), sequence field " + std::to_string(stamp.sequence);
  }
  const std::uint64_t sequence = stamp.sequence;
  if (sequence == next_) {
    ++next_;
    return {};
  }
  if (sequence > next_) {
    const std::uint64_t gap = sequence - next_;
    missing_.emplace(next_, sequence);
    next_ = sequence + 1;
    return where + "sequence " + std::to_string(sequence) + ", " + std::to_string(gap) + " block" +
           (gap == 1 ? "" : "s") + " missing before it";
  }
  auto after = missing_.upper_bound(sequence);
  if (after != missing_.begin() && sequence < std::prev(after)->second) {
    forget_missing(sequence);
    ++counts_.reordered;
    return where + "sequence " + std::to_string(sequence) + " arrived late (reordered)";
  }
  ++counts_.duplicated;
  return where + "sequence " + std::to_string(sequence) + " seen before (duplicate)";
}

void Verifier::forget_missing(std::uint64_t sequence) {
  auto range = std::prev(missing_.upper_bound(sequence));
  const auto [first, end] = *range;
  missing_.erase(range);
  if (first < sequence) missing_.emplace(first, sequence);
  if (sequence + 1 < end) missing_.emplace(sequence + 1, end);
}

VerifyCounts Verifier::counts() const {
  VerifyCounts counts = counts_;
  for (const auto &[first, end] : missing_) counts.lost += end - first;
  return counts;
}

}  // namespace mirvo::receive
