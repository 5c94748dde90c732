// The stamp checker over a producer's runs: each run goes on where the last
// left off or begins again at 0, and whatever the stamps say (forged ones
// with a valid checksum included) the counts stay within what the run and
// the producer's numbering can hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "block_stamp.h"
#include "stamp_checker.h"

namespace mirvo::tools {
namespace {

constexpr std::int64_t kStart = 1'000'000'000'000;  // the first arrival, ns
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

struct Block {
  std::uint64_t sequence;
  std::int64_t at_ms = -1;  // arrival after kStart; -1: one millisecond after the one before
  bool damaged = false;     // a byte flipped after stamping
};

struct StampCase {
  const char *name;
  std::vector<Block> blocks;
  VerifyCounts counts;
  std::uint64_t next;
  std::optional<std::uint64_t> continues_at = {};  // the carry of a previous run
};

std::ostream &operator<<(std::ostream &out, const StampCase &c) { return out << c.name; }

std::string counts_text(const VerifyCounts &c) {
  return std::to_string(c.lost) + " lost, " + std::to_string(c.duplicated) + " duplicated, " +
         std::to_string(c.reordered) + " reordered, " + std::to_string(c.corrupt) + " corrupt";
}

class StampCheckerRun : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampCheckerRun, CountsWhatTheRunHoldsAndStaysInRange) {
  const StampCase &c = GetParam();
  StampCarry carry;
  if (c.continues_at) carry = StampCarry{*c.continues_at, true, 0, kStart - 1000 * kMillisecond};
  StampChecker checker(carry);
  std::vector<unsigned char> payload(kStampedPayloadSize);
  std::int64_t at = kStart - kMillisecond;
  std::uint64_t index = 0;
  for (const Block &block : c.blocks) {
    at = block.at_ms >= 0 ? kStart + block.at_ms * kMillisecond : at + kMillisecond;
    stamp_block(payload.data(), block.sequence);
    if (block.damaged) payload[100] ^= 0x01;
    checker.check(payload.data(), index++, at);
  }
  const VerifyCounts counts = checker.counts();
  EXPECT_EQ(counts_text(counts), counts_text(c.counts));
  EXPECT_EQ(checker.carry().next, c.next) << "the producer's next run goes on from here";
  // In range whatever the stamps: no more anomalies than blocks, no more
  // lost than a producer can number at 10^7 blocks/s since the carry's
  // start (plus 65536), nothing a signed 64-bit column cannot hold.
  EXPECT_LE(counts.duplicated + counts.reordered + counts.corrupt, c.blocks.size());
  const std::uint64_t since = static_cast<std::uint64_t>(at - kStart) + 1000 * kMillisecond;
  EXPECT_LE(counts.lost, 65536 + since / 100);
  EXPECT_LT(checker.carry().next, std::uint64_t{1} << 62);
}

std::vector<Block> in_order(std::uint64_t from, std::uint64_t count) {
  std::vector<Block> blocks;
  for (std::uint64_t s = from; s < from + count; ++s) blocks.push_back({s});
  return blocks;
}

// A hostile producer: every block a jump of 60,000, a millisecond apart.
std::vector<Block> leaping(int count) {
  std::vector<Block> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back({std::uint64_t(i) * 60000});
  return blocks;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StampCheckerRun,
    ::testing::Values(
        StampCase{"NewProducerFromZero", in_order(0, 4), {}, 4},
        StampCase{"NewProcessAfterAnother", in_order(0, 3), {}, 3, 3658},
        StampCase{"GoesOnWhereTheLastRunEnded", in_order(3658, 2), {}, 3660, 3658},
        StampCase{"SkipsWhatTheLastSessionLost", {{103}, {104}}, {3, 0, 0, 0}, 105, 100},
        StampCase{"LateBlockIsReorderedNotLost", {{0}, {2}, {1}, {3}}, {0, 0, 1, 0}, 4},
        StampCase{"RepeatedBlockIsDuplicated", {{0}, {1}, {1}, {2}}, {0, 1, 0, 0}, 3},
        StampCase{"DamagedBlockTakesItsPlace", {{0}, {1}, {2, -1, true}, {3}}, {0, 0, 0, 1}, 4},
        StampCase{"FirstBlocksMissingAreLost", {{3}, {4}}, {3, 0, 0, 0}, 5},
        StampCase{"ForgedStampsCountInRange",
                  {{0}, {1}, {kHalf}, {5}, {kMax}, {6}, {kMax - 1}, {2}, {kHalf + 5}, {6}},
                  {2, 1, 1, 4},
                  7},
        StampCase{"ForgedFirstStampIsCorrupt", {{kHalf}, {0}, {1}}, {0, 0, 0, 1}, 2},
        StampCase{"ForgedLargestStampIsCorrupt", {{kMax}, {kMax}, {0}}, {0, 0, 0, 2}, 1},
        StampCase{
            "JumpNoLinkCouldCarryIsCorrupt", {{0}, {1}, {1'000'000'000}, {2}}, {0, 0, 0, 1}, 3},
        StampCase{"JumpAfterALongPauseIsLost",
                  {{0, 0}, {100'000'000, 11'000}},
                  {99'999'999, 0, 0, 0},
                  100'000'001},
        StampCase{"GapAcrossASessionIsBoundedFromTheCarry",
                  {{1'000'010}},
                  {1'000'000, 0, 0, 0},
                  1'000'011,
                  10},
        StampCase{"HostileLeapsBecomeCorruptAtTheBound", leaping(8), {59'999, 0, 0, 6}, 60'001},
        StampCase{"FirstStampFarFromZeroBeginsTheNumbering", in_order(5'000'000, 3), {}, 5'000'003},
        StampCase{"LateBlockInsideAWideGapIsReordered",
                  {{0}, {70'000}, {69'990}},
                  {69'998, 0, 1, 0},
                  70'001},
        StampCase{"LateBlockOlderThanRememberedIsDuplicated",
                  {{0}, {70'000}, {1}},
                  {69'999, 1, 0, 0},
                  70'001},
        StampCase{
            "DamagedForgedStampIsCorruptOnce", {{0}, {kMax, -1, true}, {1}}, {0, 0, 0, 1}, 2}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Runs of one producer process, each checked by its own checker from the
// carry of the one before: only the real gap between them is lost.
TEST(StampCheckerCarry, NumberingGoesOnAcrossSessions) {
  std::vector<unsigned char> payload(kStampedPayloadSize);
  StampCarry carry;
  std::int64_t at = kStart;
  const auto run = [&](std::uint64_t from, std::uint64_t count, std::uint64_t unstored = 0) {
    StampChecker checker(carry);
    for (std::uint64_t i = 0; i < count; ++i) {
      stamp_block(payload.data(), from + i);
      checker.check(payload.data(), i, at += kMillisecond);
    }
    checker.passed_over(unstored);
    carry = checker.carry();
    return counts_text(checker.counts());
  };
  EXPECT_EQ(run(0, 10), counts_text({}));
  EXPECT_EQ(run(10, 10), counts_text({})) << "a reconnect where the producer went on";
  EXPECT_EQ(run(25, 5, 3), counts_text({5, 0, 0, 0})) << "five blocks between the sessions";
  EXPECT_EQ(run(33, 5), counts_text({})) << "three blocks received after a bye, not stored, "
                                            "are counted by the run before";
  EXPECT_EQ(run(0, 5), counts_text({})) << "a new producer process";
  EXPECT_EQ(carry.next, 5u);
}

}  // namespace
}  // namespace mirvo::tools
