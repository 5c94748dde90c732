#include "stamp_check.h"

#include "block_stamp.h"

namespace mirvo::service {
namespace {

// Gaps are remembered block by block up to this many, so that a late block
// is told from a duplicate; beyond it they are counted lost for good, which
// keeps the memory a producer can make the service hold bounded.
constexpr std::size_t kRemembered = 65536;

}  // namespace

std::string StampCheck::check(const unsigned char *payload, std::uint64_t index) {
  const tools::StampCheck stamp = tools::check_block(payload);
  // A run that begins at 0 is a new producer process.
  if (!started_ && stamp.intact && stamp.sequence == 0) next_ = 0;
  started_ = true;
  const std::string where = "block " + std::to_string(index) + ": ";
  if (!stamp.intact) {
    ++counts_.corrupt;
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
    for (std::uint64_t s = next_; s < sequence; ++s) {
      if (missing_.size() >= kRemembered) {
        missing_beyond_ += sequence - s;
        break;
      }
      missing_.insert(s);
    }
    next_ = sequence + 1;
    return where + "sequence " + std::to_string(sequence) + ", " + std::to_string(gap) + " block" +
           (gap == 1 ? "" : "s") + " missing before it";
  }
  if (missing_.erase(sequence) == 1) {
    ++counts_.reordered;
    return where + "sequence " + std::to_string(sequence) + " arrived late (reordered)";
  }
  ++counts_.duplicated;
  return where + "sequence " + std::to_string(sequence) + " seen before (duplicate)";
}

store::VerifyCounts StampCheck::counts() const {
  store::VerifyCounts counts = counts_;
  counts.lost += missing_.size() + missing_beyond_;
  return counts;
}

}  // namespace mirvo::service
