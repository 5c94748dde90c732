// Two mirvod of one group on two hosts, the producers' leases in a
// three-server JetStream cluster: the holder killed, the holder cut from the
// cluster and healed, the holder's host cut from everything. The standby
// takes the producers over, the run numbers go on across both catalogs and
// the stream, the producers serve one service at a time.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "group_bed.h"
#include "library_producer.h"
#include "message_headers.h"
#include "nats_cluster.h"
#include "nats_handles.h"
#include "service_process.h"
#include "test_link.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

using store::EndReason;
using Clock = std::chrono::steady_clock;

constexpr int kLastProducer = 7;

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// The message ids the stream holds, each with how often it came, read by a
// consumer of this test's own (headers only), not by mirvo-consume; empty
// with *why set when the stream could not be read whole.
std::map<std::string, int> stream_message_ids(const std::vector<std::string> &urls,
                                              std::string *why) {
  std::string servers;
  for (const auto &url : urls) servers += (servers.empty() ? "" : ",") + url;
  const TestLink link = connect_test_link(servers);
  natsStatus status = link.status;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo *raw_info = nullptr;
  if (status == NATS_OK)
    status = js_GetStreamInfo(&raw_info, link.context.get(), "MIRVO", nullptr, &code);
  const jetstream::StreamInfoHandle info(raw_info);
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = "MIRVO";
  options.Config.DeliverPolicy = js_DeliverAll;
  options.Config.AckPolicy = js_AckAll;
  options.Config.HeadersOnly = true;
  natsSubscription *raw_subscription = nullptr;
  if (status == NATS_OK)
    status = js_PullSubscribe(&raw_subscription, link.context.get(), jetstream::kStreamSubjects,
                              "id-reader", nullptr, &options, &code);
  const jetstream::SubscriptionHandle subscription(raw_subscription);
  std::map<std::string, int> ids;
  if (status != NATS_OK) {
    *why = std::string("stream MIRVO not read: ") + natsStatus_GetText(status) + " (code " +
           std::to_string(static_cast<int>(code)) + ")";
    return ids;
  }
  const std::uint64_t messages = info->State.Msgs;
  std::uint64_t taken = 0;
  const auto deadline = Clock::now() + 60s;
  while (taken < messages && Clock::now() < deadline) {
    natsMsgList list{};
    if (natsSubscription_Fetch(&list, subscription.get(), 512, 2000, &code) == NATS_OK) {
      for (int i = 0; i < list.Count; ++i) {
        ++taken;
        const char *id = nullptr;
        if (natsMsgHeader_Get(list.Msgs[i], jetstream::kMsgIdHeader, &id) == NATS_OK)
          ++ids[id];
        else
          ++ids["(no id)"];
      }
      if (list.Count > 0) natsMsg_Ack(list.Msgs[list.Count - 1], nullptr);
    }
    natsMsgList_Destroy(&list);
  }
  if (taken < messages) {
    *why = "stream MIRVO: " + std::to_string(taken) + " of its " + std::to_string(messages) +
           " messages read";
    ids.clear();
  }
  return ids;
}

class GroupFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    bed_ = Testbed::create(kLastProducer, &why, &skip);
    if (!bed_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(bed_) << why;
    cluster_ = NatsCluster::start(*bed_, {1, 2, 3}, &why, &skip);
    if (!cluster_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(cluster_) << why;
    for (const int member : {kHolder, kStandby})
      write_file(config(member), group_member_config(data(member), member, kFirstProducer,
                                                     kLastProducer, cluster_->urls()));
  }

  std::filesystem::path data(int member) const { return dir_.path() / member_of(member); }
  std::filesystem::path config(int member) const {
    return dir_.path() / (member_of(member) + ".toml");
  }
  ServiceProcess &service(int member) { return *services_[member - kHolder]; }

  void start_service(int member) {
    Testbed::Inside in(*bed_, member);
    ASSERT_TRUE(in.ok());
    services_[member - kHolder] = std::make_unique<ServiceProcess>(config(member));
  }

  // The holder takes every lease, the standby names it as the holder.
  void start_holder_and_standby() {
    start_service(kHolder);
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      ASSERT_TRUE(service(kHolder).wait_for_log(name_of(host) + ": lease taken; serving", 30s))
          << service(kHolder).log();
    start_service(kStandby);
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      ASSERT_TRUE(service(kStandby).wait_for_log(
          name_of(host) + ": lease held by " + member_of(kHolder) + "; standing by", 30s))
          << service(kStandby).log();
  }

  // Stamped blocks 0..blocks-1 from each producer host, a refused block
  // sent again in the next session.
  void start_producers(std::uint64_t blocks, Millis pause) {
    for (int host = kFirstProducer; host <= kLastProducer; ++host) {
      producers_[host].reset();
      Testbed::Inside in(*bed_, host);
      ASSERT_TRUE(in.ok());
      Plan plan = in_order(blocks);
      plan.pause = pause;
      plan.across_sessions = true;
      producers_[host] = start_producer(plan, "bed-producer");
      ASSERT_TRUE(producers_[host]);
    }
  }

  void wait_for_run_started(int member, const std::string &producer, std::uint64_t run,
                            Millis limit) {
    ASSERT_TRUE(
        service(member).wait_for_log(producer + ": run " + std::to_string(run) + " started", limit))
        << service(member).log();
  }

  // Waits until the run of `member` ended with end-of-data.
  store::RunRecord ended_run(int member, const std::string &producer, std::uint64_t run) {
    store::RunRecord found;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto &record : catalog(data(member), producer))
            if (record.run == run && record.end_reason) {
              found = record;
              return true;
            }
          return false;
        },
        60s))
        << producer << " run " << run << " never ended on " << member_of(member) << "\n"
        << service(member).log();
    return found;
  }

  // A standby that asked the producer for its address, connected or sent a
  // bye would find it busy with the holder and log a wait or a session.
  // Both members up, every producer streaming into the holder's run 1 for a
  // while, the standby not touching them.
  void stream_through_the_holder(std::uint64_t blocks) {
    ASSERT_NO_FATAL_FAILURE(start_holder_and_standby());
    ASSERT_NO_FATAL_FAILURE(start_producers(blocks, 2ms));
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      ASSERT_NO_FATAL_FAILURE(wait_for_run_started(kHolder, name_of(host), 1, 30s));
    std::this_thread::sleep_for(2s);
    expect_standby_left_the_producers_alone();
  }

  void expect_standby_left_the_producers_alone() {
    const std::string log = service(kStandby).log();
    for (const char *touched : {": waiting:", " started, address", "session ended"})
      EXPECT_EQ(log.find(touched), std::string::npos)
          << "the standby touched a producer it does not hold (\"" << touched << "\"):\n"
          << log;
  }

  // No run number in both catalogs.
  void expect_numbers_once(const std::string &producer) {
    std::set<std::uint64_t> seen;
    for (const int member : {kHolder, kStandby})
      for (const auto &record : catalog(data(member), producer))
        EXPECT_TRUE(seen.insert(record.run).second)
            << producer << " run " << record.run << " numbered by both services";
  }

  // The producer on `host` handed all its `blocks` over, run 1 on the
  // holder and run 2 on the standby, ended with end-of-data. The holder's run
  // file holds 0..k-1, the standby's goes on from where the producer went on:
  // what lies between was accepted by the library and reached no service.
  struct HandedOver {
    RunContents before, after;
    store::RunRecord taken;
  };
  HandedOver handed_over(int host, std::uint64_t blocks) {
    const std::string producer = name_of(host);
    HandedOver handed;
    const auto accepted = producers_[host]->run("accepted", 120s);
    EXPECT_TRUE(accepted.has_value()) << producer;
    if (!accepted) return handed;
    EXPECT_EQ(*accepted, static_cast<int>(blocks)) << producer;
    handed.taken = ended_run(kStandby, producer, 2);
    EXPECT_EQ(handed.taken.end_reason, EndReason::end_of_data) << producer << "\n"
                                                               << service(kStandby).log();
    expect_numbers_once(producer);
    handed.before = read_run(data(kHolder), producer, 1);
    handed.after = read_run(data(kStandby), producer, 2);
    EXPECT_TRUE(handed.before.in_order && handed.before.first == 0) << handed.before.problem;
    EXPECT_TRUE(handed.after.in_order) << handed.after.problem;
    EXPECT_GE(handed.after.first, handed.before.blocks)
        << producer << ": the standby's run repeats blocks the holder stored";
    EXPECT_EQ(handed.after.first + handed.after.blocks, static_cast<std::uint64_t>(*accepted))
        << producer;
    return handed;
  }

  // The holder, cut from the cluster, lets every lease go on its own.
  void expect_holder_released() {
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      EXPECT_TRUE(service(kHolder).wait_for_log(
          name_of(host) + ": lease not renewed for 2.0 s; ending the session and standing by", 10s))
          << service(kHolder).log();
  }

  // Back in the cluster, the old holder sees the new one and does not fight:
  // it stands by, says so on --status, and the next runs (3) are the
  // standby's. Stops both services.
  void expect_old_holder_stands_by_after_heal() {
    ASSERT_TRUE(bed_->heal(kHolder));
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      EXPECT_TRUE(service(kHolder).wait_for_log(
          name_of(host) + ": lease held by " + member_of(kStandby) + "; standing by", 15s))
          << service(kHolder).log();
    const CommandRun status = run_mirvod({"--status", "--data-dir", data(kHolder).string()});
    EXPECT_EQ(status.status, 0) << status.err;
    for (int host = kFirstProducer; host <= kLastProducer; ++host)
      EXPECT_NE(status.out.find(name_of(host) + " "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("standby"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("held by " + member_of(kStandby)), std::string::npos) << status.out;
    ASSERT_NO_FATAL_FAILURE(start_producers(kLaterBlocks, 0ms));
    for (int host = kFirstProducer; host <= kLastProducer; ++host) {
      const std::string producer = name_of(host);
      EXPECT_EQ(producers_[host]->run("accepted", 120s), static_cast<int>(kLaterBlocks))
          << producer;
      EXPECT_EQ(ended_run(kStandby, producer, 3).end_reason, EndReason::end_of_data) << producer;
      const auto runs = catalog(data(kHolder), producer);
      EXPECT_EQ(runs.size(), 1u) << producer << ": the healed member took a run again\n"
                                 << service(kHolder).log();
      expect_numbers_once(producer);
    }
    EXPECT_EQ(service(kHolder).log().find("serving", service(kHolder).log().find("standing by")),
              std::string::npos)
        << service(kHolder).log();
    for (const int member : {kHolder, kStandby}) {
      service(member).signal(SIGTERM);
      EXPECT_EQ(service(member).wait_exit(30s), 0) << service(member).log();
    }
  }

  static constexpr std::uint64_t kLaterBlocks = 500;
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<NatsCluster> cluster_;
  TempDir dir_;
  std::unique_ptr<ServiceProcess> services_[2];
  std::unique_ptr<ScriptedHost> producers_[kLastProducer + 1];
};

TEST_F(GroupFailover, HolderKilledStandbyStreamsWithinTheLeaseTimeout) {
  constexpr std::uint64_t kBlocks = 8000;
  ASSERT_NO_FATAL_FAILURE(stream_through_the_holder(kBlocks));
  service(kHolder).signal(SIGKILL);
  const auto killed_at = Clock::now();
  ASSERT_TRUE(service(kHolder).wait_exit(10s).has_value());
  const auto limit = std::chrono::milliseconds(static_cast<int>((kLeaseTimeout + 1) * 1000));
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    const auto left = std::max<Millis>(
        std::chrono::duration_cast<Millis>(limit - (Clock::now() - killed_at)), 1ms);
    EXPECT_TRUE(service(kStandby).wait_for_log(name_of(host) + ": run 2 started", left))
        << name_of(host) << ": no run on the standby " << seconds_since(killed_at)
        << " s after the holder's kill, expected within " << kLeaseTimeout + 1 << " s\n"
        << service(kStandby).log();
    RecordProperty("takeover_seconds_" + name_of(host), std::to_string(seconds_since(killed_at)));
  }
  EXPECT_TRUE(service(kStandby).wait_for_log("lease taken over from " + member_of(kHolder), 1s))
      << service(kStandby).log();

  const std::uint64_t bound = blocks_in_flight_bound();
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    const std::string producer = name_of(host);
    HandedOver handed;
    ASSERT_NO_FATAL_FAILURE(handed = handed_over(host, kBlocks));
    const RunContents &before = handed.before, &after = handed.after;
    EXPECT_LE(after.first - std::min(after.first, before.blocks), bound)
        << producer << ": " << after.first - before.blocks
        << " accepted blocks reached neither service, more than the " << bound
        << " the socket buffers can hold";
  }
  service(kStandby).signal(SIGTERM);
  EXPECT_EQ(service(kStandby).wait_exit(30s), 0) << service(kStandby).log();
}

TEST_F(GroupFailover, HolderCutFromTheClusterHandsOverAndStaysStandbyAfterTheHeal) {
  constexpr std::uint64_t kBlocks = 8000;
  ASSERT_NO_FATAL_FAILURE(stream_through_the_holder(kBlocks));
  // The holder still reaches its producers, only not the cluster.
  ASSERT_TRUE(bed_->cut(kHolder, {1, 2, 3}));
  expect_holder_released();
  for (int host = kFirstProducer; host <= kLastProducer; ++host)
    ASSERT_NO_FATAL_FAILURE(wait_for_run_started(kStandby, name_of(host), 2, 20s));
  const std::uint64_t bound = blocks_in_flight_bound();
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    const std::string producer = name_of(host);
    const auto accepted = producers_[host]->run("accepted", 120s);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, static_cast<int>(kBlocks)) << producer;
    const store::RunRecord left = ended_run(kHolder, producer, 1);
    const store::RunRecord taken = ended_run(kStandby, producer, 2);
    EXPECT_EQ(left.end_reason, EndReason::stopped) << producer << "\n" << service(kHolder).log();
    EXPECT_EQ(taken.end_reason, EndReason::end_of_data) << producer;
    // One session at a time: the holder's run ended (the producer closed
    // after its bye) before the standby's first block.
    ASSERT_TRUE(left.ended_ns.has_value());
    EXPECT_LT(*left.ended_ns, taken.started_ns)
        << producer << ": the holder's run ended "
        << static_cast<double>(*left.ended_ns - taken.started_ns) / 1e6
        << " ms after the standby's began";
    // Cut from the stream, the holder holds the producer back until it lets
    // the lease go: the block in hand and what the producer sent meanwhile
    // are not stored, and its run's row says so.
    const RunContents before = read_run(data(kHolder), producer, 1);
    const RunContents after = read_run(data(kStandby), producer, 2);
    EXPECT_TRUE(before.in_order && before.first == 0) << before.problem;
    EXPECT_TRUE(after.in_order) << after.problem;
    EXPECT_EQ(before.blocks, left.blocks) << producer;
    EXPECT_GE(after.first, before.blocks)
        << producer << ": the standby's run repeats blocks the holder stored";
    const std::uint64_t gap = after.first - std::min(after.first, before.blocks);
    EXPECT_LE(gap, bound) << producer << ": " << gap
                          << " accepted blocks reached neither service, more than the " << bound
                          << " the socket buffers can hold";
    if (gap != 0) {
      EXPECT_FALSE(left.error.empty())
          << producer << ": " << gap << " blocks not stored and the holder's run says nothing";
    }
    EXPECT_EQ(after.first + after.blocks, static_cast<std::uint64_t>(*accepted)) << producer;
    expect_numbers_once(producer);
  }

  ASSERT_NO_FATAL_FAILURE(expect_old_holder_stands_by_after_heal());
}

TEST_F(GroupFailover, HolderHostPartitionedStandbyContinuesNumbersWithoutDuplicateIds) {
  constexpr std::uint64_t kBlocks = 8000;
  ASSERT_NO_FATAL_FAILURE(stream_through_the_holder(kBlocks));
  // No reset reaches the producer: it serves the standby only once its
  // write time-out (25 s) gave up on the holder, and the standby's back-off
  // between tries adds up to 5 s more.
  ASSERT_TRUE(bed_->partition(kHolder));
  const auto cut_at = Clock::now();
  expect_holder_released();
  constexpr auto kTakeoverLimit = 45s;
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    const auto left = std::max<Millis>(
        std::chrono::duration_cast<Millis>(kTakeoverLimit - (Clock::now() - cut_at)), 1ms);
    EXPECT_TRUE(service(kStandby).wait_for_log(name_of(host) + ": run 2 started", left))
        << name_of(host) << ": no run 2 on the standby " << seconds_since(cut_at)
        << " s after the holder's host was cut off, expected within "
        << std::chrono::seconds(kTakeoverLimit).count() << " s\n"
        << service(kStandby).log();
    RecordProperty("takeover_seconds_" + name_of(host), std::to_string(seconds_since(cut_at)));
  }
  EXPECT_TRUE(service(kStandby).wait_for_log("lease taken over from " + member_of(kHolder), 1s))
      << service(kStandby).log();

  std::map<std::string, std::uint64_t> holder_blocks, standby_blocks;
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    HandedOver handed;
    ASSERT_NO_FATAL_FAILURE(handed = handed_over(host, kBlocks));
    holder_blocks[name_of(host)] = handed.before.blocks;
    standby_blocks[name_of(host)] = handed.taken.blocks;
  }
  ASSERT_NO_FATAL_FAILURE(expect_old_holder_stands_by_after_heal());

  // Each block is in the stream under its own id once: a run number used
  // twice would leave the standby's blocks dropped as the holder's
  // duplicates. What the holder stored after it lost the cluster never
  // reached the stream, so its run there is a prefix at most.
  std::string why;
  std::map<std::string, int> ids;
  {
    Testbed::Inside in(*bed_, kStandby);
    ASSERT_TRUE(in.ok());
    ids = stream_message_ids(cluster_->urls(), &why);
  }
  ASSERT_FALSE(ids.empty()) << why;
  for (const auto &[id, count] : ids)
    EXPECT_EQ(count, 1) << "message id " << id << " is in the stream " << count << " times";
  for (int host = kFirstProducer; host <= kLastProducer; ++host) {
    const std::string producer = name_of(host);
    const auto blocks_of = [&](std::uint64_t run, std::uint64_t below) {
      std::uint64_t found = 0;
      for (std::uint64_t index = 0; index < below; ++index)
        found += ids.count(jetstream::block_id(producer, run, index));
      return found;
    };
    std::uint64_t in_stream = 0;
    const std::string prefix = producer + ".";
    for (const auto &[id, count] : ids)
      if (id.rfind(prefix, 0) == 0 && id.find(".start") == std::string::npos &&
          id.find(".end") == std::string::npos)
        in_stream += static_cast<std::uint64_t>(count);
    const std::uint64_t holders = blocks_of(1, holder_blocks[producer]);
    EXPECT_EQ(blocks_of(2, standby_blocks[producer]), standby_blocks[producer])
        << producer << ": of the standby's run 2, " << standby_blocks[producer]
        << " blocks stored, this many in the stream";
    EXPECT_EQ(blocks_of(3, kLaterBlocks), kLaterBlocks) << producer << ": run 3";
    EXPECT_EQ(in_stream, holders + standby_blocks[producer] + kLaterBlocks)
        << producer << ": block messages in the stream, expected run 1's " << holders
        << " (of the holder's " << holder_blocks[producer] << " stored), run 2's "
        << standby_blocks[producer] << " and run 3's " << kLaterBlocks;
    for (const std::uint64_t run : {2, 3}) {
      EXPECT_EQ(ids.count(jetstream::start_id(producer, run)), 1u) << producer << " run " << run;
      EXPECT_EQ(ids.count(jetstream::end_id(producer, run)), 1u) << producer << " run " << run;
    }
  }
}
}  // namespace
}  // namespace mirvo::test
