// The takeover of a producer in a group of two mirvod, on the test bed
// (run it under `testbed enter`; bench/failover does): a paced library
// producer, the holder SIGKILLed or its host partitioned, and per takeover
// the gap (from the last block the old holder's run file grew by to the
// first block in the standby's, the data directories polled every 2 ms) and
// the blocks the producer's library accepted that no service stored.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "group_bed.h"
#include "library_producer.h"
#include "nats_cluster.h"
#include "service_process.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProducer = kFirstProducer;
// Enough for a few seconds before the fault and after the takeover: the
// producer's blocked write adds no blocks.
constexpr std::uint64_t kBlocks = 6000;
constexpr Millis kPause = 1ms;

enum class Kind { kill, partition };
const char *text(Kind kind) { return kind == Kind::kill ? "kill" : "partition"; }

struct Sample {
  double gap_s = 0;
  std::uint64_t lost = 0;
  std::uint64_t accepted = 0;
  double rate = 0;  // blocks/s into the old holder
};

std::uintmax_t run_bytes(const std::filesystem::path &dir) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, error))
    if (entry.path().extension() == ".dat") bytes += entry.file_size(error);
  return bytes;
}

// When each member's run files first and last grew.
class Watch {
 public:
  Watch(std::filesystem::path old_dir, std::filesystem::path new_dir)
      : thread_([this, old_dir = std::move(old_dir), new_dir = std::move(new_dir)] {
          std::uintmax_t old_bytes = 0;
          while (!stop_) {
            const auto now = Clock::now();
            const std::uintmax_t bytes = run_bytes(old_dir);
            if (bytes != old_bytes) {
              if (old_bytes == 0) old_first_ = now;
              old_bytes = bytes;
              old_last_ = now;
            }
            if (new_first_ == Clock::rep{0} && run_bytes(new_dir) > 0)
              new_first_ = now.time_since_epoch().count();
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Watch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool new_began() const { return new_first_ != Clock::rep{0}; }
  // Valid once stopped.
  std::optional<double> gap() const {
    if (!new_began() || !old_last_) return std::nullopt;
    const Clock::time_point first{Clock::duration{new_first_.load()}};
    return std::chrono::duration<double>(first - *old_last_).count();
  }
  double old_seconds() const {
    return old_first_ && old_last_ ? std::chrono::duration<double>(*old_last_ - *old_first_).count()
                                   : 0;
  }

 private:
  std::atomic<bool> stop_{false};
  std::optional<Clock::time_point> old_first_, old_last_;
  std::atomic<Clock::rep> new_first_{0};
  std::thread thread_;
};

// nullopt with the reason when the takeover could not be measured; *skip
// when the bed or the cluster cannot be had here.
std::optional<Sample> one_takeover(Kind kind, std::string *why, bool *skip) {
  auto bed = Testbed::create(kProducer, why, skip);
  if (!bed) return std::nullopt;
  auto cluster = NatsCluster::start(*bed, {1, 2, 3}, why, skip);
  if (!cluster) return std::nullopt;
  TempDir dir("failover-bench");
  const auto data = [&](int member) { return dir.path() / member_of(member); };
  std::unique_ptr<ServiceProcess> services[2];
  for (const int member : {kHolder, kStandby}) {
    const auto config = dir.path() / (member_of(member) + ".toml");
    write_file(config,
               group_member_config(data(member), member, kProducer, kProducer, cluster->urls()));
    Testbed::Inside in(*bed, member);
    if (!in.ok()) return *why = "cannot enter host " + std::to_string(member), std::nullopt;
    services[member - kHolder] = std::make_unique<ServiceProcess>(config);
    const std::string expected =
        name_of(kProducer) + (member == kHolder
                                  ? ": lease taken; serving"
                                  : ": lease held by " + member_of(kHolder) + "; standing by");
    if (!services[member - kHolder]->wait_for_log(expected, 30s))
      return *why = member_of(member) + " never logged \"" + expected + "\":\n" +
                    services[member - kHolder]->log(),
             std::nullopt;
  }
  ServiceProcess &holder = *services[0], &standby = *services[1];
  const auto producer_dir = [&](int member) { return data(member) / name_of(kProducer); };
  Watch watch(producer_dir(kHolder), producer_dir(kStandby));
  std::unique_ptr<ScriptedHost> producer;
  {
    Testbed::Inside in(*bed, kProducer);
    if (!in.ok()) return *why = "cannot enter the producer's host", std::nullopt;
    Plan plan = in_order(kBlocks);
    plan.pause = kPause;
    plan.across_sessions = true;
    producer = start_producer(plan, "bench-producer");
  }
  if (!holder.wait_for_log(name_of(kProducer) + ": run 1 started", 30s))
    return *why = "no run on the holder:\n" + holder.log(), std::nullopt;
  std::this_thread::sleep_for(2s);
  if (kind == Kind::kill) {
    holder.signal(SIGKILL);
    if (!holder.wait_exit(10s)) return *why = "the killed holder did not end", std::nullopt;
  } else if (!bed->partition(kHolder)) {
    return *why = "cannot partition the holder's host", std::nullopt;
  }
  if (!eventually([&] { return watch.new_began(); }, 90s))
    return *why = "no block on the standby 90 s after the fault:\n" + standby.log(), std::nullopt;
  watch.stop();
  const auto accepted = producer->run("accepted", 120s);
  if (!accepted || *accepted < 0) return *why = "the producer did not answer", std::nullopt;
  const bool ended = eventually(
      [&] {
        for (const auto &record : catalog(data(kStandby), name_of(kProducer)))
          if (record.run == 2 && record.end_reason) return true;
        return false;
      },
      60s);
  if (!ended) return *why = "the standby's run 2 never ended:\n" + standby.log(), std::nullopt;
  const RunContents before = read_run(data(kHolder), name_of(kProducer), 1);
  const RunContents after = read_run(data(kStandby), name_of(kProducer), 2);
  if (!before.in_order || before.first != 0 || !after.in_order)
    return *why = "a run out of order: " + before.problem + after.problem, std::nullopt;
  if (after.first < before.blocks)
    return *why = "the standby's run repeats blocks the holder stored", std::nullopt;
  if (after.first + after.blocks != static_cast<std::uint64_t>(*accepted))
    return *why = "the producer accepted " + std::to_string(*accepted) +
                  " blocks, the standby's run ends at " +
                  std::to_string(after.first + after.blocks),
           std::nullopt;
  Sample sample;
  sample.gap_s = watch.gap().value_or(-1);
  sample.lost = after.first - before.blocks;
  sample.accepted = static_cast<std::uint64_t>(*accepted);
  if (watch.old_seconds() > 0)
    sample.rate = static_cast<double>(before.blocks) / watch.old_seconds();
  standby.signal(SIGTERM);
  standby.wait_exit(30s);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run(int argc, char **argv) {
  int repetitions = 10;
  std::vector<Kind> kinds{Kind::kill, Kind::partition};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repetitions") == 0) {
      repetitions = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--kind") == 0) {
      const std::string kind = argv[i + 1];
      if (kind == "kill")
        kinds = {Kind::kill};
      else if (kind == "partition")
        kinds = {Kind::partition};
      else if (kind != "both")
        return std::fprintf(stderr, "unknown kind %s\n", argv[i + 1]), 2;
    } else {
      return std::fprintf(stderr, "usage: mirvo-failover-bench [--kind kill|partition|both] "
                                  "[--repetitions N]\n"),
             2;
    }
  }
  const std::uint64_t bound = blocks_in_flight_bound();
  std::printf(
      "lease_timeout %.0f s, lease_renew %.0f s, producer pause %lld ms, bound %llu blocks\n",
      kLeaseTimeout, kLeaseRenew, static_cast<long long>(kPause.count()),
      static_cast<unsigned long long>(bound));
  std::printf("%-9s %4s %8s %6s %9s %7s\n", "kind", "rep", "gap_s", "lost", "accepted", "blk/s");
  int status = 0;
  std::vector<std::string> summary;
  for (const Kind kind : kinds) {
    std::vector<double> gaps, lost;
    for (int rep = 1; rep <= repetitions; ++rep) {
      std::string why;
      bool skip = false;
      const auto sample = one_takeover(kind, &why, &skip);
      if (!sample && skip) {
        std::fprintf(stderr, "mirvo-failover-bench: %s\n", why.c_str());
        return 77;
      }
      if (!sample) {
        std::printf("%-9s %4d FAILED: %s\n", text(kind), rep, why.c_str());
        status = 1;
        continue;
      }
      std::printf("%-9s %4d %8.3f %6llu %9llu %7.0f\n", text(kind), rep, sample->gap_s,
                  static_cast<unsigned long long>(sample->lost),
                  static_cast<unsigned long long>(sample->accepted), sample->rate);
      std::fflush(stdout);
      if (sample->lost > bound || sample->gap_s < 0) status = 1;
      gaps.push_back(sample->gap_s);
      lost.push_back(static_cast<double>(sample->lost));
    }
    if (gaps.empty()) continue;
    char line[256];
    std::snprintf(
        line, sizeof line,
        "%-9s %2zu reps: gap median %.3f s, max %.3f s; lost median %.0f, max %.0f (bound %llu)",
        text(kind), gaps.size(), median(gaps), *std::max_element(gaps.begin(), gaps.end()),
        median(lost), *std::max_element(lost.begin(), lost.end()),
        static_cast<unsigned long long>(bound));
    summary.push_back(line);
  }
  for (const auto &line : summary) std::printf("%s\n", line.c_str());
  return status;
}

}  // namespace
}  // namespace mirvo::test

int main(int argc, char **argv) { return mirvo::test::run(argc, argv); }
