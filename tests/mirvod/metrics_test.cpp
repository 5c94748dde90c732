// mirvod's metrics and /status.json while it runs: what verification finds
// shows during the run, not only in the catalog after it, and every ended
// run is counted by how it ended.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_get.h"
#include "library_producer.h"
#include "peer.h"
#include "scripted_producer.h"
#include "service_process.h"
#include "stamped_stream.h"

namespace mirvo::test {
namespace {

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(MirvodMetrics, VerificationCountsShowMidRunAndEndedRunsByTheirEnd) {
  TempDir dir;
  const auto config = dir.path() / "mirvod.toml";
  write_file(config,
             service_config(dir.path() / "data", {{"gappy", "127.0.0.1"}, {"whole", "127.0.0.2"}}));
  // Forked before the scripted producer's thread starts: a child forked from a
  // threaded process cannot start threads under ThreadSanitizer.
  const auto whole = start_producer(in_order(50), "whole", "127.0.0.2");
  // Blocks 0, 1, 3, 3: one lost, one duplicated; then the session stays open.
  auto done = std::make_shared<std::atomic<bool>>(false);
  ScriptedProducer gappy("127.0.0.1", [done](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    for (const std::uint64_t sequence : {0, 1, 3, 3}) send_bytes(fd, stamped_message(sequence));
    eventually([&] { return done->load(); }, 30s);
  });
  ServiceProcess service(config);

  std::string metrics;
  EXPECT_TRUE(eventually(
      [&] {
        metrics = http_get("/metrics");
        return has(metrics, "mirvo_verify_errors_total{producer=\"gappy\",kind=\"lost\"} 1\n") &&
               has(metrics, "mirvo_runs_total{producer=\"whole\",end_reason=\"end-of-data\"} 1\n");
      },
      15s))
      << metrics << service.log();
  for (const char *sample : {
           "mirvo_verify_errors_total{producer=\"gappy\",kind=\"duplicated\"} 1\n",
           "mirvo_verify_errors_total{producer=\"gappy\",kind=\"corrupt\"} 0\n",
           "mirvo_blocks_received_total{producer=\"gappy\"} 4\n",
           "mirvo_received_bytes_total{producer=\"gappy\"} 65488\n",
           "mirvo_producer_up{producer=\"gappy\"} 1\n",
           "mirvo_runs_total{producer=\"gappy\",end_reason=\"end-of-data\"} 0\n",
           "mirvo_storage_errors_total{producer=\"gappy\"} 0\n",
           "mirvo_backpressure_seconds_total{producer=\"gappy\"} 0\n",
           "mirvo_blocks_received_total{producer=\"whole\"} 50\n",
           "mirvo_verify_errors_total{producer=\"whole\",kind=\"lost\"} 0\n",
       })
    EXPECT_TRUE(has(metrics, sample)) << sample << "not in:\n" << metrics;
  EXPECT_TRUE(has(metrics, "mirvo_last_block_timestamp_seconds{producer=\"gappy\"} ")) << metrics;

  const std::string status = http_get("/status.json");
  EXPECT_TRUE(has(status, "{\"name\":\"gappy\",\"host\":\"127.0.0.1\",\"state\":\"streaming\","
                          "\"up\":true,"))
      << status;
  EXPECT_TRUE(has(status, "\"run\":1,\"run_blocks\":4,\"blocks\":4,")) << status;

  *done = true;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
  EXPECT_EQ(whole->run("accepted"), 50);
}

// The value of the sample that begins `line start` (name and labels); none without one.
std::optional<double> sample_value(const std::string &metrics, const std::string &start) {
  const std::size_t at = metrics.find("\n" + start + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(metrics.substr(at + start.size() + 2));
}

TEST(MirvodMetrics, RefusedReloadShowsUntilAGoodOneIsTaken) {
  TempDir dir;
  const auto config = dir.path() / "mirvod.toml";
  const auto data = dir.path() / "data";
  // Nothing answers on that host: its supervisor waits, the service runs.
  const std::string good = service_config(data, {{"absent", "127.0.0.9"}});
  write_file(config, good);
  ServiceProcess service(config);
  std::string metrics;
  ASSERT_TRUE(eventually([&] { return has(metrics = http_get("/metrics"), "mirvod_build_info"); }))
      << service.log();
  const auto started = sample_value(metrics, "mirvod_config_last_reload_success_timestamp_seconds");
  ASSERT_TRUE(started.has_value()) << metrics;
  EXPECT_EQ(sample_value(metrics, "mirvod_config_last_reload_successful"), 1.0) << metrics;
  // The figures are the service's own: its process, its data directory.
  const double now = static_cast<double>(std::time(nullptr));
  const auto process_start = sample_value(metrics, "process_start_time_seconds");
  ASSERT_TRUE(process_start.has_value()) << metrics;
  EXPECT_GT(*process_start, now - 60) << metrics;
  EXPECT_LE(*process_start, now + 1) << metrics;
  EXPECT_GT(sample_value(metrics, "process_open_fds").value_or(0), 3) << metrics;
  const std::string disk = "mirvod_disk_free_bytes{path=\"" + data.string() + "\"}";
  EXPECT_GT(sample_value(metrics, disk).value_or(0), 0) << disk << " not in:\n" << metrics;

  write_file(config, good + "unknown_key = 1\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reload refused")) << service.log();
  metrics = http_get("/metrics");
  EXPECT_EQ(sample_value(metrics, "mirvod_config_last_reload_successful"), 0.0) << metrics;
  EXPECT_EQ(sample_value(metrics, "mirvod_config_last_reload_success_timestamp_seconds"), started)
      << "a refused reload moved the time of the last good one:\n"
      << metrics;

  std::this_thread::sleep_for(10ms);  // the times are in milliseconds
  write_file(config, good);
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log("reloaded: 1 producer")) << service.log();
  metrics = http_get("/metrics");
  EXPECT_EQ(sample_value(metrics, "mirvod_config_last_reload_successful"), 1.0) << metrics;
  EXPECT_GT(sample_value(metrics, "mirvod_config_last_reload_success_timestamp_seconds"), started)
      << metrics;

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.log();
}

}  // namespace
}  // namespace mirvo::test
