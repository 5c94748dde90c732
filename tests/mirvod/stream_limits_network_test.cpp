// mirvod publishing into a stream far smaller than the run (max_bytes of
// about sixty blocks), in both [nats] local settings: a stream that is the
// only copy refuses new messages and holds the producer back, nothing it
// refused is counted stored; a rolling window beside the run files
// discards its oldest messages and says so in the log and in /metrics.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http_get.h"
#include "library_producer.h"
#include "nats_cluster.h"
#include "service_process.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

using store::EndReason;

constexpr int kServer = 1, kService = 2, kProducer = 3;
constexpr std::uint64_t kBlocks = 1000;
constexpr std::int64_t kStreamBytes = 1 << 20;
const std::string kName = "p3";

// What a case configures and what the stream is before mirvod starts.
struct Limits {
  const char *name;
  bool local;
  const char *discard;       // the [nats] discard key; nullptr: left out
  bool stream_discards_old;  // the test makes the stream first, dropping its oldest
  enum class Then { service_stopped, stream_grows, keeps_streaming } then;
};

std::ostream &operator<<(std::ostream &out, const Limits &limits) { return out << limits.name; }

// The stream as a client of the cluster sees it, for the test's checks.
// Each look runs in a child of its own that ends with it: the test forks
// mirvod and the producer, and a process with the client's threads must not.
class StreamAdmin {
 public:
  StreamAdmin(const Testbed &bed, std::string url) : bed_(bed), url_(std::move(url)) {}

  bool create_discarding_old() {
    return in_child([](jsCtx *context) {
             jsStreamConfig config;
             jsStreamConfig_Init(&config);
             const char *subjects[] = {"mirvo.>"};
             config.Name = "MIRVO";
             config.Subjects = subjects;
             config.SubjectsLen = 1;
             config.Storage = js_FileStorage;
             config.MaxBytes = kStreamBytes;
             config.Discard = js_DiscardOld;
             jsStreamInfo *info = nullptr;
             const bool made = js_AddStream(&info, context, &config, nullptr, nullptr) == NATS_OK;
             jsStreamInfo_Destroy(info);
             return made;
           })
        .has_value();
  }
  // What an operator does to make room: no limit any more.
  bool remove_limit() {
    return in_child([](jsCtx *context) {
             jsStreamInfo *info = nullptr;
             if (js_GetStreamInfo(&info, context, "MIRVO", nullptr, nullptr) != NATS_OK)
               return false;
             info->Config->MaxBytes = -1;
             jsStreamInfo *updated = nullptr;
             const bool done =
                 js_UpdateStream(&updated, context, info->Config, nullptr, nullptr) == NATS_OK;
             jsStreamInfo_Destroy(updated);
             jsStreamInfo_Destroy(info);
             return done;
           })
        .has_value();
  }
  // The stream's message count and its discard policy ("old" or "new").
  std::optional<std::pair<std::uint64_t, std::string>> state() {
    const auto said = in_child([](jsCtx *context) {
      jsStreamInfo *info = nullptr;
      if (js_GetStreamInfo(&info, context, "MIRVO", nullptr, nullptr) != NATS_OK) return false;
      std::fprintf(stderr, "%llu %s\n", static_cast<unsigned long long>(info->State.Msgs),
                   info->Config->Discard == js_DiscardOld ? "old" : "new");
      jsStreamInfo_Destroy(info);
      return true;
    });
    if (!said) return std::nullopt;
    std::pair<std::uint64_t, std::string> state;
    const auto space = said->find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::from_chars(said->data(), said->data() + space, state.first);
    state.second = said->substr(space + 1, 3);
    return state;
  }

 private:
  // What the child wrote to standard error when `look` succeeded.
  std::optional<std::string> in_child(bool (*look)(jsCtx *)) {
    std::unique_ptr<HostProcess> child;
    {
      Testbed::Inside in(bed_, kService);
      if (!in.ok()) return std::nullopt;
      child = std::make_unique<HostProcess>([url = url_, look] {
        natsConnection *connection = nullptr;
        jsCtx *context = nullptr;
        bool done = natsConnection_ConnectTo(&connection, url.c_str()) == NATS_OK &&
                    natsConnection_JetStream(&context, connection, nullptr) == NATS_OK &&
                    look(context);
        jsCtx_Destroy(context);
        natsConnection_Destroy(connection);
        return done ? 0 : 1;
      });
    }
    if (child->wait_exit(20s) != 0) return std::nullopt;
    return child->err();
  }
  const Testbed &bed_;
  const std::string url_;
};

// The value of the sample that starts with `sample` ("name{labels}"), or none.
std::optional<std::uint64_t> metric(const std::string &text, const std::string &sample) {
  const auto at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return std::nullopt;
  const char *begin = text.data() + at + sample.size() + 2;
  std::uint64_t value = 0;
  if (std::from_chars(begin, text.data() + text.size(), value).ec != std::errc())
    return std::nullopt;
  return value;
}

class StreamLimits : public ::testing::TestWithParam<Limits> {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    bed_ = Testbed::create(kProducer, &why, &skip);
    if (!bed_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(bed_) << why;
    cluster_ = NatsCluster::start(*bed_, {kServer}, &why, &skip);
    if (!cluster_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(cluster_) << why;
    admin_ = std::make_unique<StreamAdmin>(*bed_, cluster_->url(0));
    const Limits &limits = GetParam();
    if (limits.stream_discards_old) {
      ASSERT_TRUE(admin_->create_discarding_old());
    }
    std::string nats = "sync = \"none\"\n[nats]\nservers = [\"" + cluster_->url(0) +
                       "\"]\nmax_bytes = \"1MiB\"\nlocal = " + (limits.local ? "true" : "false") +
                       "\n";
    if (limits.discard != nullptr) nats += std::string("discard = \"") + limits.discard + "\"\n";
    write_file(config_,
               service_config(data_, {{kName, Testbed::address(kProducer), true, 30}}, nats));
    {
      Testbed::Inside in(*bed_, kService);
      ASSERT_TRUE(in.ok());
      service_ = std::make_unique<ServiceProcess>(config_);
    }
    {
      Testbed::Inside in(*bed_, kProducer);
      ASSERT_TRUE(in.ok());
      Plan plan = in_order(kBlocks);
      plan.pause = 1ms;
      producer_ = start_producer(plan, "bed-producer");
      ASSERT_TRUE(producer_);
    }
  }

  std::string get(const std::string &path) {
    Testbed::Inside in(*bed_, kService);
    return in.ok() ? http_get(path) : "";
  }

  // The producer's one run, once the catalog has closed it.
  std::optional<store::RunRecord> ended_run(Millis limit) {
    std::optional<store::RunRecord> found;
    eventually(
        [&] {
          for (const auto &run : catalog(data_, kName))
            if (run.end_reason != EndReason::interrupted && run.ended_ns) found = run;
          return found.has_value();
        },
        limit);
    return found;
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<NatsCluster> cluster_;
  std::unique_ptr<StreamAdmin> admin_;
  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data", config_ = dir_.path() / "mirvod.toml";
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ScriptedHost> producer_;
};

TEST_P(StreamLimits, AFullStreamNeverDropsSilently) {
  const Limits &limits = GetParam();
  if (limits.stream_discards_old) {
    EXPECT_TRUE(service_->wait_for_log(
        "stream MIRVO: discard policy set from \"old\" to \"new\", as [nats] discard says", 20s))
        << service_->log();
  }

  if (limits.then == Limits::Then::keeps_streaming) {
    // A rolling window: the producer is never held, every block is on disk.
    EXPECT_EQ(producer_->run("accepted", 60s), static_cast<int>(kBlocks));
    const auto run = ended_run(30s);
    ASSERT_TRUE(run) << service_->log();
    EXPECT_EQ(run->end_reason, EndReason::end_of_data) << run->error;
    EXPECT_EQ(run->blocks, kBlocks);
    const RunContents contents = read_run(data_, kName, run->run);
    EXPECT_EQ(contents.blocks, kBlocks) << contents.problem;
    EXPECT_TRUE(contents.in_order) << contents.problem;
    EXPECT_EQ(service_->log().find("holding the producer back"), std::string::npos)
        << service_->log();
    EXPECT_TRUE(service_->wait_for_log(
        "stream MIRVO is full and discards its oldest messages (discard = \"old\")", 5s))
        << service_->log();
    // The episode ends once the stream stops discarding for a while.
    ASSERT_TRUE(service_->wait_for_log("messages discarded in this episode", 30s))
        << service_->log();
    const auto stream = admin_->state();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->second, "old");
    // Every block, the run's start and its end went in; what is not there
    // was discarded, and the log and /metrics say how many.
    const std::uint64_t discarded = kBlocks + 2 - stream->first;
    EXPECT_GT(discarded, kBlocks / 2) << "a 1 MiB stream holds about sixty blocks";
    EXPECT_NE(service_->log().find(": " + std::to_string(discarded) +
                                   " messages discarded in this episode"),
              std::string::npos)
        << "expected " << discarded << " discarded\n"
        << service_->log();
    EXPECT_EQ(metric(get("/metrics"), "mirvo_stream_discarded_total{stream=\"MIRVO\"}"), discarded);
    return;
  }

  // The only copy: a full stream refuses, the producer is held back with the cause.
  EXPECT_TRUE(service_->wait_for_log(
      "p3: stream MIRVO is full (maximum bytes exceeded) and refuses new messages", 20s))
      << service_->log();
  EXPECT_TRUE(service_->wait_for_log("stream MIRVO refuses them (maximum bytes exceeded); "
                                     "holding the producer back",
                                     10s))
      << service_->log();
  EXPECT_NE(get("/status.json").find("\"state\":\"held\""), std::string::npos)
      << get("/status.json");
  const auto stream = admin_->state();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->second, "new");

  if (limits.then == Limits::Then::stream_grows) {
    ASSERT_TRUE(admin_->remove_limit());
    EXPECT_TRUE(service_->wait_for_log("storing again after", 10s)) << service_->log();
    EXPECT_EQ(producer_->run("accepted", 60s), static_cast<int>(kBlocks));
    const auto run = ended_run(30s);
    ASSERT_TRUE(run) << service_->log();
    EXPECT_EQ(run->end_reason, EndReason::end_of_data) << run->error;
    EXPECT_EQ(run->blocks, kBlocks);
    const auto messages = [&] { return admin_->state().value_or(std::pair{0ul, ""}).first; };
    EXPECT_TRUE(eventually([&] { return messages() == kBlocks + 2; }, 10s))
        << "stream holds " << messages() << " messages, expected " << kBlocks + 2
        << " (every block, the run's start and end)";
    EXPECT_EQ(metric(get("/metrics"), "mirvo_stream_refused_total{producer=\"p3\"}"), 0u);
    return;
  }

  // Stopped while held: the run ends; what the stream refused is counted as
  // refused, never as stored in it.
  const std::string metrics = get("/metrics");
  const auto received = metric(metrics, "mirvo_blocks_received_total{producer=\"p3\"}");
  ASSERT_TRUE(received) << metrics;
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait_exit(30s), 0) << service_->log();
  const auto run = ended_run(1s);
  ASSERT_TRUE(run) << service_->log();
  EXPECT_EQ(run->end_reason, EndReason::stopped) << run->error;
  const std::string log = service_->log();
  const auto said = log.find("p3: run 1: ");
  std::uint64_t refused = 0;
  ASSERT_NE(said, std::string::npos) << log;
  std::from_chars(log.data() + said + 11, log.data() + log.size(), refused);
  ASSERT_GT(refused, 0u) << log;
  ASSERT_LT(refused, *received);
  const std::uint64_t streamed = *received - refused;
  const auto kept = admin_->state();
  ASSERT_TRUE(kept);
  // The run's start and its blocks; its end only if it found room.
  EXPECT_GE(kept->first, streamed + 1);
  EXPECT_LE(kept->first, streamed + 2)
      << *received << " blocks received, " << refused << " said refused, the stream holds "
      << kept->first << " messages";
  if (limits.local) {
    // The run files hold what the catalog says: every block received, and
    // the one the stream refused while the producer was held, if it came.
    const RunContents contents = read_run(data_, kName, run->run);
    EXPECT_EQ(contents.blocks, run->blocks) << contents.problem;
    EXPECT_TRUE(contents.in_order) << contents.problem;
    EXPECT_GE(run->blocks, *received);
    EXPECT_LE(run->blocks, *received + 1);
    return;
  }
  EXPECT_EQ(run->blocks, streamed) << "the catalog counts what the stream stored";
  EXPECT_NE(run->error.find(std::to_string(refused) +
                            " blocks refused by stream MIRVO, not stored there"),
            std::string::npos)
      << run->error;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StreamLimits,
    ::testing::Values(Limits{"OnlyCopyHeldUntilTheServiceStops", false, nullptr, false,
                             Limits::Then::service_stopped},
                      Limits{"BesideTheRunFilesHeldUntilTheServiceStops", true, nullptr, false,
                             Limits::Then::service_stopped},
                      Limits{"OnlyCopyOfAStreamThatDiscardedOldHeldUntilTheStreamGrows", false,
                             "new", true, Limits::Then::stream_grows},
                      Limits{"RollingWindowBesideTheRunFilesDiscardsAndCounts", true, "old", false,
                             Limits::Then::keeps_streaming}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::test
