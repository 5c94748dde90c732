// Leases and run numbers of a service group in the bucket of a real
// nats-server: one holder per producer however the members race, a standby
// that waits out the timeout, a holder cut off that lets go before anyone
// may take over, run numbers never taken twice.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lease_bucket.h"
#include "lease_keeper.h"
#include "nats_cluster.h"
#include "producer_lease.h"
#include "run_numbers.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

using jetstream::LeaseBucket;
using jetstream::LeaseSettings;
using jetstream::ProducerLease;
using Change = ProducerLease::Change;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 2000ms, kRenew = 500ms, kStep = kRenew / 4;

class GroupLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    bed_ = Testbed::create(8, &why, &skip);
    if (!bed_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(bed_) << why;
    cluster_ = NatsCluster::start(*bed_, {1}, &why, &skip);
    if (!cluster_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(cluster_) << why;
  }

  // Member "m<host>" of group "hall-a", connected from `host`.
  std::unique_ptr<LeaseBucket> member(int host) {
    Testbed::Inside in(*bed_, host);
    EXPECT_TRUE(in.ok());
    settings_.servers = cluster_->urls();
    settings_.group = "hall-a";
    settings_.member = "m" + std::to_string(host);
    auto bucket = LeaseBucket::open(settings_, kStep);
    EXPECT_TRUE(bucket) << bucket.error();
    return bucket ? std::move(bucket).value() : nullptr;
  }

  LeaseSettings settings_for(int host) {
    LeaseSettings settings = settings_;
    settings.member = "m" + std::to_string(host);
    settings.timeout = kTimeout;
    settings.renew = kRenew;
    return settings;
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<NatsCluster> cluster_;
  LeaseSettings settings_;
};

// Steps `lease` every kStep until `done` says so or `limit` passes.
template <class Done>
bool step_until(ProducerLease &lease, Done done, Millis limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done(lease.step(Clock::now()))) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

TEST_F(GroupLeases, FreeLeaseIsTakenAndTheOtherMemberStandsByNamingTheHolder) {
  auto a = member(4), b = member(5);
  ASSERT_TRUE(a && b);
  ProducerLease lease_a(*a, "daq.1", settings_for(4)), lease_b(*b, "daq.1", settings_for(5));
  EXPECT_EQ(lease_a.step(Clock::now()), Change::taken) << lease_a.trouble();
  EXPECT_TRUE(lease_a.held());
  // While the holder renews, the standby never takes over.
  const auto end = Clock::now() + kTimeout * 2;
  while (Clock::now() < end) {
    ASSERT_EQ(lease_a.step(Clock::now()), Change::none) << lease_a.trouble();
    ASSERT_EQ(lease_b.step(Clock::now()), Change::none) << lease_b.trouble();
    std::this_thread::sleep_for(kStep);
  }
  EXPECT_TRUE(lease_a.held());
  EXPECT_FALSE(lease_b.held());
  EXPECT_EQ(lease_b.holder(), "m4");
}

TEST_F(GroupLeases, StandbyTakesOverOnlyAfterTheHolderWasQuietForTheTimeout) {
  auto a = member(4), b = member(5);
  ASSERT_TRUE(a && b);
  ProducerLease lease_a(*a, "daq-1", settings_for(4)), lease_b(*b, "daq-1", settings_for(5));
  ASSERT_EQ(lease_a.step(Clock::now()), Change::taken);
  // The holder stops renewing (its machine died).
  const auto watched_from = Clock::now();
  Clock::time_point taken_at{};
  ASSERT_TRUE(step_until(
      lease_b,
      [&](Change change) {
        taken_at = Clock::now();
        return change == Change::taken_over;
      },
      kTimeout * 3))
      << lease_b.trouble();
  EXPECT_GE(taken_at - watched_from, kTimeout);
  EXPECT_EQ(lease_b.holder(), "m5");
  // The old holder comes back: past its deadline it lets go without asking,
  // then stands by behind the new holder.
  EXPECT_EQ(lease_a.step(Clock::now()), Change::released);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(lease_b.step(Clock::now()), Change::none);
    EXPECT_EQ(lease_a.step(Clock::now()), Change::none);
    std::this_thread::sleep_for(kStep);
  }
  EXPECT_FALSE(lease_a.held());
  EXPECT_EQ(lease_a.holder(), "m5");
}

TEST_F(GroupLeases, MembersRacingForFreeLeasesLeaveExactlyOneHolderEach) {
  constexpr int kMembers = 4, kProducers = 16;
  std::vector<std::unique_ptr<LeaseBucket>> buckets;
  for (int host = 4; host < 4 + kMembers; ++host) buckets.push_back(member(host));
  for (const auto &bucket : buckets) ASSERT_TRUE(bucket);
  std::vector<std::vector<std::unique_ptr<ProducerLease>>> leases(kMembers);
  for (int m = 0; m < kMembers; ++m)
    for (int p = 0; p < kProducers; ++p)
      leases[m].push_back(std::make_unique<ProducerLease>(*buckets[m], "p" + std::to_string(p),
                                                          settings_for(4 + m)));
  std::atomic<bool> go{false};
  std::vector<std::thread> racers;
  for (int m = 0; m < kMembers; ++m)
    racers.emplace_back([&, m] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 3; ++round)
        for (auto &lease : leases[m]) lease->step(Clock::now());
    });
  go = true;
  for (auto &racer : racers) racer.join();
  for (int p = 0; p < kProducers; ++p) {
    int holders = 0;
    for (int m = 0; m < kMembers; ++m) holders += leases[m][p]->held() ? 1 : 0;
    EXPECT_EQ(holders, 1) << "producer p" << p;
  }
}

TEST_F(GroupLeases, HolderCutFromTheClusterLetsGoBeforeTheStandbyTakesOver) {
  auto a = member(4), b = member(5);
  ASSERT_TRUE(a && b);
  ProducerLease lease_a(*a, "daq-1", settings_for(4)), lease_b(*b, "daq-1", settings_for(5));
  ASSERT_EQ(lease_a.step(Clock::now()), Change::taken);
  ASSERT_EQ(lease_b.step(Clock::now()), Change::none);
  ASSERT_TRUE(bed_->partition(4));
  const auto cut_at = Clock::now();
  Clock::time_point released_at{}, taken_at{};
  std::thread holder([&] {
    step_until(
        lease_a,
        [&](Change change) {
          released_at = Clock::now();
          return change == Change::released;
        },
        kTimeout * 3);
  });
  const bool taken = step_until(
      lease_b,
      [&](Change change) {
        taken_at = Clock::now();
        return change == Change::taken_over;
      },
      kTimeout * 4);
  holder.join();
  ASSERT_TRUE(bed_->heal(4));
  ASSERT_TRUE(taken) << lease_b.trouble();
  EXPECT_FALSE(lease_a.held());
  EXPECT_NE(released_at, Clock::time_point{});
  EXPECT_LT(released_at, taken_at)
      << "released " << std::chrono::duration<double>(released_at - cut_at).count()
      << " s after the cut, taken over after "
      << std::chrono::duration<double>(taken_at - cut_at).count() << " s";
  EXPECT_LT(released_at - cut_at, kTimeout);
}

TEST_F(GroupLeases, KeepersHandAProducerOverAtOnceWhenItsHolderStopsOnPurpose) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
  } seen;
  const auto keeper = [&](int host) {
    Testbed::Inside in(*bed_, host);
    EXPECT_TRUE(in.ok());
    LeaseSettings settings = settings_for(4);
    settings.servers = cluster_->urls();
    settings.group = "hall-a";
    settings.member = "m" + std::to_string(host);
    return std::make_unique<jetstream::LeaseKeeper>(
        settings, std::vector<std::string>{"daq-1", "daq-2"},
        [&seen, host](const std::string &producer, Change change,
                      const jetstream::LeaseKeeper::Standing &standing) {
          std::lock_guard lock(seen.mutex);
          seen.lines.push_back("m" + std::to_string(host) + " " + producer + " " +
                               (standing.held ? "holds" : "stands by") + " " +
                               std::to_string(static_cast<int>(change)));
        });
  };
  auto a = keeper(4);
  ASSERT_TRUE(eventually([&] { return a->held("daq-1") && a->held("daq-2"); }, 10s));
  auto b = keeper(5);
  ASSERT_TRUE(eventually([&] { return b->standing("daq-1").holder == "m4"; }, 10s));
  EXPECT_FALSE(b->held("daq-1"));
  const auto stopped_at = Clock::now();
  a.reset();
  ASSERT_TRUE(eventually([&] { return b->held("daq-1") && b->held("daq-2"); }, 10s));
  EXPECT_LT(Clock::now() - stopped_at, kTimeout) << "the standby waited out the timeout";
  EXPECT_EQ(b->takeovers(), 0u) << "a handed-over lease is not a takeover";
  // Numbers go on where the group left them, whoever takes them.
  const auto number = b->take_run_number("daq-1", 0);
  ASSERT_TRUE(number) << number.error();
  EXPECT_EQ(*number, 1u);
}

TEST_F(GroupLeases, RunNumbersTakenByMembersAtOnceNeverRepeat) {
  auto a = member(4), b = member(5);
  ASSERT_TRUE(a && b);
  constexpr int kEach = 40;
  std::vector<std::uint64_t> taken[2];
  std::vector<std::string> errors[2];
  std::thread threads[2];
  LeaseBucket *buckets[2] = {a.get(), b.get()};
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      for (int n = 0; n < kEach; ++n) {
        const auto number = jetstream::take_run_number(*buckets[i], "daq.1", 0);
        if (number)
          taken[i].push_back(*number);
        else
          errors[i].push_back(number.error());
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty())
      << (errors[0].empty() ? errors[1] : errors[0]).front();
  std::set<std::uint64_t> all(taken[0].begin(), taken[0].end());
  all.insert(taken[1].begin(), taken[1].end());
  EXPECT_EQ(all.size(), taken[0].size() + taken[1].size()) << "a number was taken twice";
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(2 * kEach));
  // A member whose catalog is further on moves the group's numbering with it.
  const auto ahead = jetstream::take_run_number(*a, "daq.1", 500);
  ASSERT_TRUE(ahead) << ahead.error();
  EXPECT_EQ(*ahead, 501u);
  const auto next = jetstream::take_run_number(*b, "daq.1", 3);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, 502u);
}

}  // namespace
}  // namespace mirvo::test
