#include "report.h"

#include <cstdio>

#include "wire_protocol.h"

namespace mirvo::receive {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

double mib_per_second(std::uint64_t blocks, double seconds) {
  return seconds > 0 ? static_cast<double>(blocks) * wire::kPayloadSize / kMiB / seconds : 0;
}

Report::Report(Console &console, std::size_t slot, std::string prefix)
    : console_(console), slot_(slot), prefix_(std::move(prefix)) {}

void Report::note(const std::string &line) {
  if (!console_.quiet()) console_.line(prefix_ + line);
}

void Report::error(const std::string &line) { console_.line(prefix_ + line); }

void Report::progress(std::uint64_t blocks, double seconds) {
  if (!console_.live()) return;
  const auto now = Clock::now();
  // The first quarter second shows nothing: a rate over a few blocks is noise.
  if (next_update_ == Clock::time_point{}) next_update_ = now + std::chrono::milliseconds(250);
  if (now < next_update_) return;
  next_update_ = now + std::chrono::milliseconds(250);
  const auto tenths = static_cast<long long>(seconds * 10);
  char text[128];
  std::snprintf(text, sizeof text, "%12llu blocks %10.1f MiB %9.1f MiB/s %5lld:%02lld.%lld",
                static_cast<unsigned long long>(blocks),
                static_cast<double>(blocks) * wire::kPayloadSize / kMiB,
                mib_per_second(blocks, seconds), tenths / 600, tenths / 10 % 60, tenths % 10);
  console_.progress(slot_, prefix_ + text);
}

}  // namespace mirvo::receive
