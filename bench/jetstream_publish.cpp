// mirvo-jetstream-bench: K producers' blocks into a JetStream stream, either
// through the sink (one cluster link, a JetStreamSink per producer, as a
// receiving service runs them) or through a plain libnats asynchronous
// publisher per producer with the same pending window: the engine's own
// ceiling. Prints one line: mode, K, blocks, seconds, MiB/s.
//   mirvo-jetstream-bench sink|plain SERVERS REPLICAS K BLOCKS [MAX_PENDING]
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jetstream_link.h"
#include "jetstream_sink.h"
#include "message_headers.h"
#include "utc_time.h"

namespace js = mirvo::jetstream;
namespace store = mirvo::store;
using Clock = std::chrono::steady_clock;

namespace {

// Shares one link among all producer threads and gives each thread its own sink. The result is
// true only when every producer's finish() reported ok.
bool run_sink(const js::JetStreamSettings &settings, int producers, int blocks,
              const std::string &tag) {
  auto link = js::JetStreamLink::connect(settings);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().c_str());
    return false;
  }
  // At most 300 waits of 100 ms, so 30 s. Running out of them is not an error here: the producers
  // start anyway and the appends show whether the stream works.
  for (int wait = 0; wait < 300 && !(*link)->stream_ready(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::thread> threads;
  // One slot per producer, written only by its own thread and read after the joins, so no lock is
  // needed. The element is int because vector<bool> packs neighbours into one word, where such
  // writes would race.
  std::vector<int> ok(static_cast<std::size_t>(producers), 0);
  for (int k = 0; k < producers; ++k)
    threads.emplace_back([&, k] {
      store::RunRecord record;
      record.producer = tag + "-" + std::to_string(k);
      record.run = 1;
      record.started_ns = store::now_ns();
      auto sink = js::JetStreamSink::create(*link, record);
      // Leaving the thread early keeps its slot at 0, which the check after the joins counts as a
      // failure.
      if (!sink) return;
      std::vector<std::byte> payload(store::kPayloadSize, std::byte{0x5a});
      for (int i = 0; i < blocks; ++i) {
        int attempts = 0;
        // A refused append is repeated with the same block, so none is skipped. The 61st refusal
        // in a row makes the producer give up.
        while (!(*sink)->append(payload, store::now_ns()))
          if (++attempts > 60) return;
      }
      ok[static_cast<std::size_t>(k)] = (*sink)->finish(store::EndReason::end_of_data, {}, "").ok;
    });
  for (auto &thread : threads) thread.join();
  for (int each : ok)
    if (!each) return false;
  return true;
}

// Shares one connection among the threads, each with a JetStream context and thus a pending window
// of its own.
bool run_plain(const js::JetStreamSettings &settings, int producers, int blocks,
               const std::string &tag) {
  {
    // The stream as the sink makes it, before the clock matters.
    auto link = js::JetStreamLink::connect(settings);
    // A failed connect skips the wait and is left for the plain connection below to report. The
    // link is destroyed at the end of this scope, before any publisher starts.
    for (int wait = 0; link && wait < 300 && !(*link)->stream_ready(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  natsOptions *options = nullptr;
  natsOptions_Create(&options);
  // These pointers borrow the strings in settings.servers, which the caller keeps alive
  // throughout.
  std::vector<const char *> servers;
  for (const auto &url : settings.servers) servers.push_back(url.c_str());
  natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  natsConnection *connection = nullptr;
  natsStatus status = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    std::fprintf(stderr, "cannot connect: %s\n", natsStatus_GetText(status));
    return false;
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(static_cast<std::size_t>(producers), 0);
  for (int k = 0; k < producers; ++k)
    threads.emplace_back([&, k] {
      jsOptions js_options;
      jsOptions_Init(&js_options);
      js_options.PublishAsync.MaxPending = settings.max_pending;
      jsCtx *context = nullptr;
      if (natsConnection_JetStream(&context, connection, &js_options) != NATS_OK) return;
      const std::string producer = tag + "-" + std::to_string(k);
      const std::string subject = js::subject_of(producer);
      std::vector<char> payload(store::kPayloadSize, 0x5a);
      bool sent = true;
      for (int i = 0; i < blocks && sent; ++i) {
        // The id is fixed before the attempts, so a repeated publish of block i carries the same
        // id and the stream can recognise it.
        const std::string id = js::block_id(producer, 1, static_cast<uint64_t>(i));
        jsPubOptions publish;
        jsPubOptions_Init(&publish);
        publish.MsgId = id.c_str();
        // Starting from NATS_TIMEOUT gets the loop going. A timeout means the pending window
        // stayed full, so the same block is tried again, up to 100 times; another status ends the
        // attempts at once.
        natsStatus result = NATS_TIMEOUT;
        for (int attempt = 0; attempt < 100 && result == NATS_TIMEOUT; ++attempt)
          result = js_PublishAsync(context, subject.c_str(), payload.data(),
                                   static_cast<int>(payload.size()), &publish);
        sent = result == NATS_OK;
      }
      jsPubOptions complete;
      jsPubOptions_Init(&complete);
      // In milliseconds, so 60 s, the same patience as the sink's finish_wait.
      complete.MaxWait = 60000;
      // An asynchronous publish returns before its acknowledgement, so the producer counts as done
      // only once nothing is pending any more.
      ok[static_cast<std::size_t>(k)] =
          sent && js_PublishAsyncComplete(context, &complete) == NATS_OK;
      jsCtx_Destroy(context);
    });
  // The contexts belong to the shared connection, so every thread must be finished before it is
  // destroyed.
  for (auto &thread : threads) thread.join();
  natsConnection_Destroy(connection);
  for (int each : ok)
    if (!each) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(
        stderr,
        "usage: mirvo-jetstream-bench sink|plain SERVERS REPLICAS K BLOCKS [MAX_PENDING]\n");
    return 2;
  }
  const std::string mode = argv[1];
  js::JetStreamSettings settings;
  std::istringstream list(argv[2]);
  for (std::string url; std::getline(list, url, ',');) settings.servers.push_back(url);
  settings.replicas = std::atoi(argv[3]);
  const int producers = std::atoi(argv[4]), blocks = std::atoi(argv[5]);
  if (argc == 7) settings.max_pending = std::atoi(argv[6]);
  settings.finish_wait = std::chrono::seconds(60);
  // Names of their own per invocation: the stream's deduplication must not
  // recognise a block of an earlier round.
  const std::string tag = mode + std::to_string(store::now_ns() % 1000000000);
  // The clock starts ahead of the connect and the wait for the stream, so both modes' times
  // include them.
  auto start = Clock::now();
  const bool ok = mode == "sink"    ? run_sink(settings, producers, blocks, tag)
                  : mode == "plain" ? run_plain(settings, producers, blocks, tag)
                                    : false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Multiplying as double keeps a large K times BLOCKS from overflowing int: 4 producers of 1000
  // blocks give 4000.
  const double total = static_cast<double>(producers) * blocks;
  std::printf("%s K=%d R=%d: %.0f blocks in %.2f s, %.1f MiB/s%s\n", mode.c_str(), producers,
              settings.replicas, total, seconds,
              total * static_cast<double>(store::kPayloadSize) / (1 << 20) / seconds,
              ok ? "" : " (FAILED)");
  return ok ? 0 : 1;
}
