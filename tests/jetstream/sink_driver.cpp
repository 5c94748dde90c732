// Stands in for the receiving service: streams stamped blocks for several
// runs of one producer through a JetStreamSink, retrying a refused block as
// the service's supervisor does, and says on standard output what happened.
//   sink_driver SERVERS REPLICAS PRODUCER RUNS BLOCKS PAUSE_US
// SERVERS is comma-separated; PAUSE_US is the pause between blocks. Exit
// status 0 when every run ended and every message was acknowledged.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_stamp.h"
#include "jetstream_link.h"
#include "jetstream_sink.h"
#include "utc_time.h"

namespace js = mirvo::jetstream;
namespace store = mirvo::store;

int main(int argc, char **argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "discard-old")) {
    std::fprintf(stderr, "usage: sink_driver SERVERS REPLICAS PRODUCER RUNS BLOCKS PAUSE_US "
                         "[discard-old]\n");
    return 2;
  }
  js::JetStreamSettings settings;
  std::istringstream servers(argv[1]);
  for (std::string url; std::getline(servers, url, ',');) settings.servers.push_back(url);
  settings.replicas = std::atoi(argv[2]);
  settings.discard_old = argc == 8;
  const std::string producer = argv[3];
  const int runs = std::atoi(argv[4]), blocks = std::atoi(argv[5]);
  const auto pause = std::chrono::microseconds(std::atoll(argv[6]));

  auto link = js::JetStreamLink::connect(settings);
  if (!link) {
    std::printf("no link: %s\n", link.error().c_str());
    return 1;
  }
  bool all_ended = true;
  std::vector<std::byte> payload(store::kPayloadSize);
  for (int run = 1; run <= runs; ++run) {
    store::RunRecord record;
    record.producer = producer;
    record.address = "driver";
    record.run = static_cast<uint64_t>(run);
    record.started_ns = store::now_ns();
    auto sink = js::JetStreamSink::create(*link, record);
    if (!sink) {
      std::printf("run %d: no sink: %s\n", run, sink.error().c_str());
      return 1;
    }
    std::printf("run %d started\n", run);
    bool held = false;
    for (int index = 0; index < blocks; ++index) {
      mirvo::tools::stamp_block(reinterpret_cast<unsigned char *>(payload.data()),
                                static_cast<uint64_t>(index));
      // The supervisor's way with a refused block: the same block again,
      // bounded here so that a cluster that never comes back ends the run.
      store::Status status;
      for (int attempt = 0; attempt < 120; ++attempt) {
        status = (*sink)->append(payload, store::now_ns());
        if (status) break;
        if (!std::exchange(held, true)) {
          std::printf("held back: %s\n", status.text.c_str());
          std::fflush(stdout);
        }
      }
      if (!status) {
        std::printf("run %d: block %d refused for two minutes\n", run, index);
        return 1;
      }
      if (held && std::exchange(held, false)) std::printf("run %d: streaming again\n", run);
      std::fflush(stdout);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    const store::Status ended = (*sink)->finish(store::EndReason::end_of_data, {}, "");
    std::printf("run %d finished: %llu blocks%s%s\n", run,
                static_cast<unsigned long long>((*sink)->record().blocks), ended ? "" : ": ",
                ended.text.c_str());
    all_ended = all_ended && ended.ok;
    std::fflush(stdout);
  }
  // What a run's finish left pending is still sent; wait for it, bounded.
  js::PublishCounters counters;
  for (int wait = 0; wait < 600; ++wait) {
    counters = (*link)->counters(producer);
    if (counters.pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("counters: published %llu acknowledged %llu republished %llu pending %llu\n",
              static_cast<unsigned long long>(counters.published),
              static_cast<unsigned long long>(counters.acknowledged),
              static_cast<unsigned long long>(counters.republished),
              static_cast<unsigned long long>(counters.pending));
  return counters.pending == 0 && all_ended ? 0 : 1;
}
