#include "report.h"

#include <unistd.h>

#include <cstdio>

#include "mirvotransfer.h"

namespace mirvo::receive {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

double mib_per_second(std::uint64_t blocks, double seconds) {
  return seconds > 0 ? static_cast<double>(blocks) * MIRVO_PAYLOAD_SIZE / kMiB / seconds : 0;
}

Report::Report(bool quiet) : quiet_(quiet), live_(!quiet && ::isatty(STDERR_FILENO) == 1) {}

void Report::note(const std::string &line) {
  if (quiet_) return;
  clear_progress();
  std::fprintf(stderr, "mirvo-receive: %s\n", line.c_str());
}

void Report::error(const std::string &line) {
  clear_progress();
  std::fprintf(stderr, "mirvo-receive: %s\n", line.c_str());
}

void Report::progress(std::uint64_t blocks, double seconds) {
  if (!live_) return;
  const auto now = Clock::now();
  // The first quarter second shows nothing: a rate over a few blocks is noise.
  if (next_update_ == Clock::time_point{}) next_update_ = now + std::chrono::milliseconds(250);
  if (now < next_update_) return;
  next_update_ = now + std::chrono::milliseconds(250);
  const auto tenths = static_cast<long long>(seconds * 10);
  std::fprintf(stderr, "\r%12llu blocks %10.1f MiB %9.1f MiB/s %5lld:%02lld.%lld\033[K",
               static_cast<unsigned long long>(blocks),
               static_cast<double>(blocks) * MIRVO_PAYLOAD_SIZE / kMiB,
               mib_per_second(blocks, seconds), tenths / 600, tenths / 10 % 60, tenths % 10);
  std::fflush(stderr);
  shown_ = true;
}

void Report::clear_progress() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace mirvo::receive
