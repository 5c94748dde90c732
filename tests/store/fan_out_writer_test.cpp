// A block that some sinks of a fan-out refuse is retried only where it is
// missing: no sink ever holds a block twice, and a run's end reaches every
// sink whatever another one answered.
#include "fan_out_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace mirvo::store {
namespace {

// What one sink saw: the first byte of each block it kept, and its end.
struct Kept {
  std::vector<int> blocks;
  bool finished = false;
};

// Keeps what it is given; refuses the appends (and the end) it is told to.
class KeepingWriter final : public RunWriter {
 public:
  KeepingWriter(Kept &kept, int refusals, bool refuse_finish = false)
      : kept_(kept), refusals_(refusals), refuse_finish_(refuse_finish) {}
  using RunWriter::append;
  Status append(std::span<const std::byte> payload, int64_t, std::optional<uint64_t>) override {
    if (refusals_ > 0) {
      --refusals_;
      return Status::failure(EAGAIN, "refused");
    }
    kept_.blocks.push_back(static_cast<int>(payload[0]));
    ++record_.blocks;
    return Status::success();
  }
  Status flush() override { return Status::success(); }
  Status finish(EndReason, const VerifyCounts &, std::string_view) override {
    kept_.finished = true;
    if (refuse_finish_) return Status::failure(ENOSPC, "end refused");
    return Status::success();
  }
  const RunRecord &record() const override { return record_; }

 private:
  Kept &kept_;
  int refusals_;
  bool refuse_finish_;
  RunRecord record_;
};

struct Refusals {
  const char *name;
  std::vector<int> per_sink;  // appends each sink refuses, the first sink first
};

void PrintTo(const Refusals &refusals, std::ostream *out) { *out << refusals.name; }

class FanOutRetry : public ::testing::TestWithParam<Refusals> {};

TEST_P(FanOutRetry, EachSinkHoldsEveryBlockOnceInOrder) {
  const std::vector<int> &refusals = GetParam().per_sink;
  std::vector<Kept> kept(refusals.size());
  std::vector<std::unique_ptr<RunWriter>> others;
  for (std::size_t i = 1; i < refusals.size(); ++i)
    others.push_back(std::make_unique<KeepingWriter>(kept[i], refusals[i]));
  FanOutWriter fan_out(std::make_unique<KeepingWriter>(kept[0], refusals[0]), std::move(others));
  std::vector<std::byte> block(kPayloadSize);
  for (int index = 0; index < 3; ++index) {
    block[0] = static_cast<std::byte>(index);
    int attempts = 0;
    while (!fan_out.append(block, 0) && attempts < 10) ++attempts;
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i].blocks, (std::vector<int>{0, 1, 2})) << "sink " << i + 1;
  EXPECT_EQ(fan_out.record().blocks, 3u);
}

INSTANTIATE_TEST_SUITE_P(, FanOutRetry,
                         ::testing::Values(Refusals{"DiskRefuses", {2, 0}},
                                           Refusals{"StreamRefuses", {0, 2}},
                                           Refusals{"BothRefuse", {1, 3}},
                                           Refusals{"MiddleOfThreeRefuses", {0, 2, 0}},
                                           Refusals{"AllOfThreeRefuse", {1, 3, 2}}),
                         [](const auto &param) { return std::string(param.param.name); });

// The sink whose end fails is named by the result; the others still end.
class FanOutFinish : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FanOutFinish, ReachesEverySinkAndReportsTheFailedOne) {
  const std::size_t failing = GetParam();
  std::vector<Kept> kept(3);
  std::vector<std::unique_ptr<RunWriter>> others;
  for (std::size_t i = 1; i < kept.size(); ++i)
    others.push_back(std::make_unique<KeepingWriter>(kept[i], 0, i == failing));
  FanOutWriter fan_out(std::make_unique<KeepingWriter>(kept[0], 0, failing == 0),
                       std::move(others));
  const Status status = fan_out.finish(EndReason::end_of_data, {}, {});
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.error_number, ENOSPC) << status.text;
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_TRUE(kept[i].finished) << "sink " << i + 1 << " of 3 never ended its run";
}

INSTANTIATE_TEST_SUITE_P(, FanOutFinish, ::testing::Values(0u, 1u, 2u), [](const auto &param) {
  return "Sink" + std::to_string(param.param + 1) + "Fails";
});

}  // namespace
}  // namespace mirvo::store
