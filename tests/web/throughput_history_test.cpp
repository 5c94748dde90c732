// The throughput history: bounded over hours, never a wrapped counter, and
// only what a page has not seen yet.
#include <gtest/gtest.h>

#include <string>

#include "throughput_history.h"

namespace mirvo::web {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000'000'000;  // on a 10 s boundary
constexpr std::int64_t kSecond = 1'000'000'000;

ServiceSnapshot at(std::int64_t t_ns, std::uint64_t bytes, const char *name = "daq-1") {
  ServiceSnapshot snapshot;
  snapshot.taken_ns = t_ns;
  ProducerSnapshot p;
  p.name = name;
  p.bytes = bytes;
  snapshot.producers.push_back(p);
  return snapshot;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(ThroughputHistory, TwoHoursOfSecondsKeepFiveMinutesFineAndAnHourCoarse) {
  ThroughputHistory history;
  for (std::int64_t s = 0; s <= 7200; ++s)
    history.record(at(kStart + s * kSecond, static_cast<std::uint64_t>(s) * 16372));
  EXPECT_EQ(history.points("daq-1", false), ThroughputHistory::kFinePoints);
  EXPECT_EQ(history.points("daq-1", true), ThroughputHistory::kCoarsePoints);
  const std::string json = history.json(kStart + 7199 * kSecond);
  EXPECT_EQ(json, "{\"until\":1700007200.000,\"producers\":[{\"name\":\"daq-1\","
                  "\"fine\":[[1700007200.000,16372]],\"coarse\":[]}]}\n");
  // A 10 s point holds ten seconds at the same rate.
  EXPECT_TRUE(contains(history.json(kStart + 7180 * kSecond - 1),
                       "\"coarse\":[[1700007180.000,16372],[1700007190.000,16372]]"))
      << history.json(kStart + 7180 * kSecond - 1);
}

TEST(ThroughputHistory, CounterThatWentBackIsARestartNotAWrap) {
  ThroughputHistory history;
  history.record(at(kStart, 0));
  history.record(at(kStart + kSecond, 5'000'000));
  history.record(at(kStart + 2 * kSecond, 1000));       // the producer's supervisor restarted
  history.record(at(kStart + 2 * kSecond, 9'999'999));  // the clock did not move on: ignored
  EXPECT_EQ(history.json(0), "{\"until\":1700000002.000,\"producers\":[{\"name\":\"daq-1\","
                             "\"fine\":[[1700000001.000,5000000],[1700000002.000,1000]],"
                             "\"coarse\":[]}]}\n");
}

TEST(ThroughputHistory, ProducerLeftTheConfigurationIsForgotten) {
  ThroughputHistory history;
  history.record(at(kStart, 0, "daq-1"));
  history.record(at(kStart + kSecond, 10, "daq-1"));
  history.record(at(kStart + 2 * kSecond, 0, "daq-2"));
  EXPECT_EQ(history.points("daq-1", false), 0u);
  EXPECT_FALSE(contains(history.json(0), "daq-1")) << history.json(0);
}

struct SinceCase {
  const char *name;
  const char *text;
  std::int64_t ns;
};

class HistorySince : public testing::TestWithParam<SinceCase> {};

TEST_P(HistorySince, QueryGivesThePointsToSkip) {
  EXPECT_EQ(since_ns(GetParam().text), GetParam().ns) << "since=" << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Query, HistorySince,
                         testing::Values(SinceCase{"Absent", "", 0},
                                         SinceCase{"Until", "1700000002.5", kStart + 2'500'000'000},
                                         SinceCase{"Negative", "-5", 0},
                                         SinceCase{"NotANumber", "nan", 0},
                                         SinceCase{"Trailing", "17x", 0},
                                         SinceCase{"FarFuture", "1e300", 0}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::web
