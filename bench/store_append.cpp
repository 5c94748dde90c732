// The store alone, without the network or producers: K threads each append
// N blocks to a run of their own, raw against hdf5, in alternating rounds.
//   mirvo-store-bench DIR [K] [BLOCKS] [ROUNDS]
// DIR should be a tmpfs; each round's runs are deleted after it. Prints per
// round the aggregate MiB/s and the process's CPU seconds per GiB, then the
// medians and the median of the per-round hdf5 / raw ratios.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace {

using namespace mirvo::store;

// Result of one round. Default zeros double as the failure signal: main() tests mib_per_s for 0
// and exits with status 1.
struct Figures {
  double mib_per_s = 0;
  double cpu_per_gib = 0;
};

// User plus system time of the whole process, covering all its threads, so only the difference
// between two calls is meaningful. For example, 1 s user and 500000 us system give 1.5.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One round: K writers, BLOCKS blocks each; nullopt-like zero figures on failure.
Figures round(const std::filesystem::path &dir, Format format, int writers, uint64_t blocks) {
  std::filesystem::remove_all(dir);
  StoreSettings settings;
  settings.data_dir = dir;
  settings.format = format;
  settings.sync = SyncPolicy::interval;
  auto store = Store::open(settings);
  if (!store) {
    std::fprintf(stderr, "mirvo-store-bench: %s\n", store.error().c_str());
    return {};
  }
  // All runs are begun before the clocks start, so opening the store and its runs is left out of
  // the figures.
  std::vector<std::unique_ptr<RunWriter>> runs;
  for (int i = 0; i < writers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%d", i);
    auto run = (*store)->begin_run(name, "198.18.0.1");
    if (!run) {
      std::fprintf(stderr, "mirvo-store-bench: %s\n", run.error().c_str());
      return {};
    }
    runs.push_back(std::move(run).value());
  }
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // One int per writer lets the threads set their flags without a lock; vector<bool> packs its
  // elements into shared words, which would make these writes a data race.
  std::vector<int> failed(writers, 0);
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      std::vector<std::byte> block(kPayloadSize, std::byte{static_cast<unsigned char>(i)});
      for (uint64_t n = 0; n < blocks; ++n) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        if (!runs[i]->append(block,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())) {
          failed[i] = 1;
          return;
        }
      }
      // Finishing happens inside the timed span, so its cost counts towards both figures.
      if (!runs[i]->finish(EndReason::end_of_data, {}, "")) failed[i] = 1;
    });
  for (auto &thread : threads) thread.join();
  // Read after the joins, so the slowest writer sets the elapsed time.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  // The writers go first, then the store they came from, and only then the directory beneath them.
  runs.clear();
  store->reset();
  std::filesystem::remove_all(dir);
  if (std::count(failed.begin(), failed.end(), 1) > 0) {
    std::fprintf(stderr, "mirvo-store-bench: an append or finish failed\n");
    return {};
  }
  const double bytes = static_cast<double>(writers) * static_cast<double>(blocks) * kPayloadSize;
  return {bytes / (1 << 20) / seconds, cpu / (bytes / (1 << 30))};
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: 10, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirvo-store-bench DIR [K] [BLOCKS] [ROUNDS]\n");
    return 2;
  }
  // round() deletes its directory outright, so it gets a subdirectory and other contents of DIR
  // survive.
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "mirvo-store-bench";
  const int writers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  // A BLOCKS value that doesn't parse becomes 0, which gives a zero rate and ends the program as a
  // failed round.
  const uint64_t blocks = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  std::vector<double> raw_rates, hdf5_rates, ratios, raw_cpu, hdf5_cpu;
  std::printf("%-6s %-5s %10s %10s %12s %12s\n", "K", "round", "raw MiB/s", "hdf5 MiB/s",
              "raw CPU/GiB", "hdf5 CPU/GiB");
  for (int r = 1; r <= rounds; ++r) {
    const Figures raw = round(dir, Format::raw, writers, blocks);
    const Figures hdf5 = round(dir, Format::hdf5, writers, blocks);
    if (raw.mib_per_s == 0 || hdf5.mib_per_s == 0) return 1;
    std::printf("%-6d %-5d %10.0f %10.0f %12.2f %12.2f\n", writers, r, raw.mib_per_s,
                hdf5.mib_per_s, raw.cpu_per_gib, hdf5.cpu_per_gib);
    raw_rates.push_back(raw.mib_per_s);
    hdf5_rates.push_back(hdf5.mib_per_s);
    raw_cpu.push_back(raw.cpu_per_gib);
    hdf5_cpu.push_back(hdf5.cpu_per_gib);
    // Pairing the formats within a round keeps drift between rounds out of the comparison. Raw
    // 100, 200, 400 against hdf5 90, 100, 380 gives ratios 0.9, 0.5, 0.95 with median 0.9, while
    // the medians alone would give 0.5.
    ratios.push_back(hdf5.mib_per_s / raw.mib_per_s);
  }
  std::printf("%-6d %-5s %10.0f %10.0f %12.2f %12.2f   hdf5 / raw: median %.3fx\n", writers, "med",
              median(raw_rates), median(hdf5_rates), median(raw_cpu), median(hdf5_cpu),
              median(ratios));
  return 0;
}
