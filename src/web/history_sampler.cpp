#include "history_sampler.h"

#include <pthread.h>

#include <chrono>
#include <exception>

namespace mirvo::web {

HistorySampler::HistorySampler(SnapshotProvider provider)
    : provider_(std::move(provider)), thread_([this](std::stop_token stop) { run(stop); }) {}

HistorySampler::~HistorySampler() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void HistorySampler::run(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "mirvo-history");
  // Steady ticks: a late sample makes its interval longer, not the next ones.
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    try {
      history_.record(provider_());
    } catch (const std::exception &) {
      // No memory for a snapshot: the next interval covers this one too.
    }
    next += std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace mirvo::web
