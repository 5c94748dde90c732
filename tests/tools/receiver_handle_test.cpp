// The tools' one rule from seconds to the receiver library's milliseconds,
// where 0 means no limit: no time-out asked for may become none.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "receiver_handle.h"

namespace mirvo::test {
namespace {

struct MillisCase {
  const char *name;
  double seconds;
  int millis;
};

std::ostream &operator<<(std::ostream &out, const MillisCase &c) { return out << c.name; }

class TimeoutMillis : public ::testing::TestWithParam<MillisCase> {};

TEST_P(TimeoutMillis, NeverBecomesNoLimitByRounding) {
  const MillisCase &c = GetParam();
  EXPECT_EQ(tools::timeout_millis(c.seconds), c.millis)
      << c.seconds << " s (0 ms is no limit to the library)";
}

INSTANTIATE_TEST_SUITE_P(Tools, TimeoutMillis,
                         ::testing::Values(MillisCase{"TenthOfAMillisecond", 0.0001, 1},
                                           MillisCase{"JustAboveAMillisecond", 0.0011, 2},
                                           MillisCase{"FifthOfASecond", 0.2, 200},
                                           MillisCase{"ADay", 86400, 86400000},
                                           MillisCase{"LongestWait", INT_MAX / 1000.0, INT_MAX},
                                           MillisCase{"BeyondTheLongestWait", 1e10, 0},
                                           MillisCase{"Infinity", INFINITY, 0}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::test
