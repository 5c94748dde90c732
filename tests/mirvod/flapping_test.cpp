// mirvod and a producer whose sessions end as soon as they begin: it is
// retried at the back-off's pace, the log says so once per episode, and
// every block such a session brought stays in its run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "backoff.h"
#include "flapping.h"
#include "peer.h"
#include "scripted_producer.h"
#include "service_process.h"
#include "stamped_stream.h"

namespace mirvo::test {
namespace {

using service::Backoff;
using service::FlapWatch;

constexpr const char *kFlappingLine =
    "daq-1: sessions end within a second of starting (5 in a row); backing off up to 5 s";

// A session that gets one block, stamped 0, and is then closed by the producer.
FakeProducer::Script sends_one_block(std::shared_ptr<std::atomic<int>> sent) {
  return [sent](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    if (send_bytes(fd, stamped_message(0))) ++*sent;
  };
}

// A session that streams `blocks` stamped blocks and is then closed by the producer.
FakeProducer::Script streams_then_closes(std::uint64_t blocks) {
  return [blocks](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    for (std::uint64_t i = 0; i < blocks; ++i)
      if (!send_bytes(fd, stamped_message(i))) return;
  };
}

// The most sessions the back-off lets start within `window` of the first,
// were the sessions themselves to take no time.
std::size_t sessions_within(Millis window) {
  Backoff backoff;
  std::size_t sessions = 1;
  for (Millis elapsed = backoff.next(); elapsed <= window; elapsed += backoff.next()) ++sessions;
  return sessions;
}

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

TEST(MirvodFlapping, AProducerThatClosesAfterEachBlockIsRetriedAtTheBackoffsPaceAndKeepsItsBlocks) {
  constexpr Millis kWindow = 30s;
  const std::size_t allowed = sessions_within(kWindow);
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}));
  // Sessions enough for a service that reconnects at once to run through
  // them all in the window.
  auto sent = std::make_shared<std::atomic<int>>(0);
  ScriptedProducer producer("127.0.0.1",
                            std::vector<FakeProducer::Script>(10 * allowed, sends_one_block(sent)),
                            kWindow + 20s);
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_log("daq-1: run 1 started", 20s)) << service.log();
  std::this_thread::sleep_for(kWindow + 1s);
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = catalog(data, "daq-1");
  ASSERT_FALSE(runs.empty()) << service.log();
  std::size_t in_window = 0;
  std::uint64_t stored = 0;
  for (const store::RunRecord &run : runs) {
    SCOPED_TRACE("run " + std::to_string(run.run));
    if (run.started_ns - runs[0].started_ns <= std::chrono::nanoseconds(kWindow).count())
      ++in_window;
    stored += run.blocks;
    EXPECT_EQ(run.blocks, 1u);
    const RunContents contents = read_run(data, "daq-1", run.run);
    EXPECT_EQ(contents.blocks, run.blocks) << "the catalog's count against the file's";
    EXPECT_TRUE(contents.whole && contents.in_order) << contents.problem;
    if (run.end_reason == store::EndReason::closed) {
      EXPECT_TRUE(run.error.starts_with("the session ended within "))
          << "a run of a short session, its error \"" << run.error << "\"";
    }
  }
  EXPECT_LE(in_window, allowed) << "runs started within " << kWindow.count()
                                << " ms of the first; the back-off (" << Backoff::kFirst.count()
                                << " ms doubling to " << Backoff::kLongest.count() << " ms) allows "
                                << allowed << "\n"
                                << service.log();
  // Still retried, not given up.
  EXPECT_GT(in_window, static_cast<std::size_t>(FlapWatch::kSaidAfter)) << service.log();
  EXPECT_EQ(stored, static_cast<std::uint64_t>(sent->load()))
      << "blocks in the catalog against blocks the producer sent";
  EXPECT_EQ(count_of(service.log(), kFlappingLine), 1) << service.log();
}

TEST(MirvodFlapping, ASessionThatStreamsResetsTheBackoffAndEndsTheEpisode) {
  constexpr int kFlaps = FlapWatch::kSaidAfter + 1;
  constexpr std::uint64_t kStreamed = 50;
  static_assert(kStreamed >= FlapWatch::kFewBlocks);
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "mirvod.toml";
  write_file(config, service_config(data, {{"daq-1", "127.0.0.1"}}));
  auto sent = std::make_shared<std::atomic<int>>(0);
  std::vector<FakeProducer::Script> sessions(kFlaps, sends_one_block(sent));
  sessions.push_back(streams_then_closes(kStreamed));
  sessions.insert(sessions.end(), kFlaps, sends_one_block(sent));
  ScriptedProducer producer("127.0.0.1", sessions, 60s);
  ServiceProcess service(config);
  const std::string last = "daq-1: run " + std::to_string(2 * kFlaps + 1) + " ended";
  ASSERT_TRUE(service.wait_for_log(last, 50s)) << service.log();
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait_exit(), 0) << service.log();

  const auto runs = catalog(data, "daq-1");
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(2 * kFlaps + 1)) << service.log();
  const store::RunRecord &streamed = runs[kFlaps];
  EXPECT_EQ(streamed.blocks, kStreamed);
  EXPECT_EQ(streamed.error, "") << "a session that streamed is not marked";
  // After it, the next session starts at once and the one after that waits
  // the back-off's first pause, not the longest one it had reached.
  const double limit = std::chrono::duration<double>(Backoff::kLongest).count() / 5;
  for (const auto &[before, after] :
       {std::pair{&streamed, &runs[kFlaps + 1]}, std::pair{&runs[kFlaps + 1], &runs[kFlaps + 2]}}) {
    ASSERT_TRUE(before->ended_ns.has_value());
    EXPECT_LT(seconds_between(*before->ended_ns, after->started_ns), limit)
        << "seconds from the end of run " << before->run << " to the start of run " << after->run
        << "\n"
        << service.log();
  }
  // One line per episode: the one before the streamed run, the one after it.
  const std::string log = service.log();
  ASSERT_EQ(count_of(log, kFlappingLine), 2) << log;
  const std::string streamed_end = "daq-1: run " + std::to_string(streamed.run) + " ended";
  EXPECT_LT(log.find(kFlappingLine), log.find(streamed_end)) << log;
  EXPECT_GT(log.rfind(kFlappingLine), log.find(streamed_end)) << log;
  std::uint64_t stored = 0;
  for (const store::RunRecord &run : runs) stored += run.blocks;
  EXPECT_EQ(stored, kStreamed + static_cast<std::uint64_t>(sent->load()));
}

}  // namespace
}  // namespace mirvo::test
