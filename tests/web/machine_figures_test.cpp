// The disk's time to full and the process's figures that /metrics and
// /status.json show: a wrong rate hides a disk about to cost data, a wrong
// descriptor count hides a leak until accept fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "disk_space.h"
#include "fill_rate.h"
#include "process_figures.h"

namespace mirvo::web {
namespace {

using namespace std::chrono_literals;

struct FillCase {
  const char *name;
  // Seconds from the first sample, free bytes then.
  std::vector<std::pair<int, std::uint64_t>> samples;
  std::optional<double> seconds_to_full;
};

void PrintTo(const FillCase &c, std::ostream *out) { *out << c.name; }

std::string text(std::optional<double> seconds) {
  return seconds ? std::to_string(*seconds) + " s" : "none (not filling)";
}

class DiskFillRate : public ::testing::TestWithParam<FillCase> {};

TEST_P(DiskFillRate, GivesTheTimeToFullAtTheRateOfTheLastMinute) {
  FillRate rate;
  const auto start = FillRate::Clock::time_point{} + 1000s;
  for (const auto &[at, free] : GetParam().samples)
    rate.add(start + std::chrono::seconds(at), free);
  const auto seen = rate.seconds_to_full();
  const auto expected = GetParam().seconds_to_full;
  ASSERT_EQ(seen.has_value(), expected.has_value())
      << "expected " << text(expected) << ", got " << text(seen);
  if (expected) {
    EXPECT_NEAR(*seen, *expected, *expected * 1e-9) << "expected " << text(expected);
  }
}

constexpr std::uint64_t kGiB = 1ull << 30;

INSTANTIATE_TEST_SUITE_P(
    Samples, DiskFillRate,
    ::testing::Values(
        FillCase{"NoSample", {}, std::nullopt},
        FillCase{"SteadyFill", {{0, 100 * kGiB}, {10, 90 * kGiB}, {20, 80 * kGiB}}, 80.0},
        FillCase{"TooShortToTell", {{0, 100 * kGiB}, {5, 90 * kGiB}}, std::nullopt},
        FillCase{"NotFilling", {{0, 10 * kGiB}, {30, 10 * kGiB}}, std::nullopt},
        FillCase{"BeingCleared", {{0, 10 * kGiB}, {30, 20 * kGiB}}, std::nullopt},
        FillCase{"FullIsZeroWhateverTheRate", {{0, 0}, {1, 0}}, 0.0},
        // A burst two minutes ago is out of the window: only the last minute counts.
        FillCase{
            "OldBurstForgotten",
            {{0, 100 * kGiB}, {1, 50 * kGiB}, {120, 50 * kGiB}, {150, 50 * kGiB}, {180, 49 * kGiB}},
            49.0 * 60},
        // Counts near the top of their range neither wrap nor lose the rate.
        FillCase{"HugeDisk",
                 {{0, UINT64_MAX}, {20, UINT64_MAX - 20 * kGiB}},
                 static_cast<double>(UINT64_MAX - 20 * kGiB) / kGiB}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(DiskSpace, ReadsTheFileSystemOfAPathAndNothingOfAMissingOne) {
  const auto space = read_disk_space("/");
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  EXPECT_FALSE(read_disk_space("/no/such/mirvo/folder").has_value());
}

TEST(ProcessFigures, CommandNameWithSpacesAndParenthesesIsSkipped) {
  // /proc/<pid>/stat of a process named "a) (b c", 42 ticks of CPU.
  const std::string stat =
      "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 100 0 0 0 30 12 0 0 20 0 3 0 500 "
      "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  const auto p = parse_process_stat(stat, 1'700'000'000, 100, 4096);
  ASSERT_TRUE(p.has_value());
  EXPECT_DOUBLE_EQ(p->cpu_seconds, 0.42);
  EXPECT_DOUBLE_EQ(p->start_time_seconds, 1'700'000'005.0);
  EXPECT_EQ(p->virtual_bytes, 123456789u);
  EXPECT_EQ(p->resident_bytes, 300u * 4096);
  EXPECT_FALSE(parse_process_stat("4242 (cut", 0, 100, 4096).has_value());
  EXPECT_FALSE(parse_process_stat("4242 (x) S 1 2", 0, 100, 4096).has_value());
}

TEST(ProcessFigures, OpenDescriptorsCountEachOneOpened) {
  const auto before = read_process_figures();
  ASSERT_TRUE(before.has_value());
  std::vector<int> opened;
  for (int i = 0; i < 64; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto during = read_process_figures();
  for (const int fd : opened) ::close(fd);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->open_fds, before->open_fds + 64)
      << "expected " << before->open_fds << " + 64 descriptors";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(during->max_fds, limit.rlim_cur);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(during->start_time_seconds, now + 1);
  EXPECT_GT(during->start_time_seconds, now - 3600) << "a test started more than an hour ago";
  EXPECT_GT(during->resident_bytes, 0u);
  EXPECT_GE(during->virtual_bytes, during->resident_bytes);
}

}  // namespace
}  // namespace mirvo::web
