// The stamp check over a producer's runs: each run goes on where the last
// left off or begins again at 0, and the counts say what the run holds.
#include <gtest/gtest.h>

#include <vector>

#include "block_stamp.h"
#include "stamp_check.h"

namespace mirvo::service {
namespace {

struct Sequences {
  const char *name;
  std::uint64_t continues_at;
  std::vector<std::uint64_t> blocks;
  store::VerifyCounts counts;
  std::uint64_t next;
  int damaged = -1;  // index of a block damaged after stamping
};

class RunStamps : public ::testing::TestWithParam<Sequences> {};

TEST_P(RunStamps, AreCountedAsTheRunHoldsThem) {
  StampCheck check(GetParam().continues_at);
  std::vector<unsigned char> payload(tools::kStampedPayloadSize);
  std::uint64_t index = 0;
  for (const std::uint64_t sequence : GetParam().blocks) {
    tools::stamp_block(payload.data(), sequence);
    if (static_cast<int>(index) == GetParam().damaged) payload[100] ^= 0x01;
    check.check(payload.data(), index++);
  }
  const store::VerifyCounts counts = check.counts();
  EXPECT_EQ(counts.lost, GetParam().counts.lost);
  EXPECT_EQ(counts.duplicated, GetParam().counts.duplicated);
  EXPECT_EQ(counts.reordered, GetParam().counts.reordered);
  EXPECT_EQ(counts.corrupt, GetParam().counts.corrupt);
  EXPECT_EQ(check.next(), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunStamps,
    ::testing::Values(Sequences{"NewProducerFromZero", 0, {0, 1, 2, 3}, {}, 4},
                      Sequences{"NewProcessAfterAnother", 3658, {0, 1, 2}, {}, 3},
                      Sequences{"GoesOnWhereTheLastRunEnded", 3658, {3658, 3659}, {}, 3660},
                      Sequences{"SkipsWhatTheLastSessionLost", 100, {103, 104}, {3, 0, 0, 0}, 105},
                      Sequences{"LateBlockIsReorderedNotLost", 0, {0, 2, 1, 3}, {0, 0, 1, 0}, 4},
                      Sequences{"RepeatedBlockIsDuplicated", 0, {0, 1, 1, 2}, {0, 1, 0, 0}, 3},
                      Sequences{"DamagedBlockTakesItsPlace", 0, {0, 1, 2, 3}, {0, 0, 0, 1}, 4, 2}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::service
