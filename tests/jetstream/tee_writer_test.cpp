// A block that one side of a tee refuses is retried only where it is
// missing: neither side ever holds a block twice.
#include "tee_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace mirvo::jetstream {
namespace {

using store::Status;

// Keeps the first byte of each block; refuses the appends it is told to.
class KeepingWriter final : public store::RunWriter {
 public:
  explicit KeepingWriter(std::vector<int> &kept, int refusals) : kept_(kept), refusals_(refusals) {}
  Status append(std::span<const std::byte> payload, int64_t) override {
    if (refusals_ > 0) {
      --refusals_;
      return Status::failure(EAGAIN, "refused");
    }
    kept_.push_back(static_cast<int>(payload[0]));
    ++record_.blocks;
    return Status::success();
  }
  Status flush() override { return Status::success(); }
  Status finish(store::EndReason, const store::VerifyCounts &, std::string_view) override {
    return Status::success();
  }
  const store::RunRecord &record() const override { return record_; }

 private:
  std::vector<int> &kept_;
  int refusals_;
  store::RunRecord record_;
};

struct Refusals {
  const char *name;
  int first, second;
};

void PrintTo(const Refusals &refusals, std::ostream *out) { *out << refusals.name; }

class TeeRetry : public ::testing::TestWithParam<Refusals> {};

TEST_P(TeeRetry, EachSideHoldsEveryBlockOnceInOrder) {
  std::vector<int> first, second;
  TeeWriter tee(std::make_unique<KeepingWriter>(first, GetParam().first),
                std::make_unique<KeepingWriter>(second, GetParam().second));
  std::vector<std::byte> block(store::kPayloadSize);
  for (int index = 0; index < 3; ++index) {
    block[0] = static_cast<std::byte>(index);
    int attempts = 0;
    while (!tee.append(block, 0) && attempts < 10) ++attempts;
  }
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(second, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(tee.record().blocks, 3u);
}

INSTANTIATE_TEST_SUITE_P(, TeeRetry,
                         ::testing::Values(Refusals{"DiskRefuses", 2, 0},
                                           Refusals{"StreamRefuses", 0, 2},
                                           Refusals{"BothRefuse", 1, 3}),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace mirvo::jetstream
