#include "fill_rate.h"

namespace mirvo::web {

void FillRate::add(Clock::time_point when, std::uint64_t free_bytes) {
  if (!samples_.empty() && when < samples_.back().when) samples_.clear();
  samples_.push_back({when, free_bytes});
  while (samples_.size() > 2 && when - samples_[1].when >= kWindow) samples_.pop_front();
}

std::optional<double> FillRate::seconds_to_full() const {
  if (samples_.empty()) return std::nullopt;
  const Sample &last = samples_.back();
  if (last.free_bytes == 0) return 0.0;
  const Sample &first = samples_.front();
  if (last.when - first.when < kLeastSpan || first.free_bytes <= last.free_bytes)
    return std::nullopt;
  const double span = std::chrono::duration<double>(last.when - first.when).count();
  const double rate = static_cast<double>(first.free_bytes - last.free_bytes) / span;
  return static_cast<double>(last.free_bytes) / rate;
}

}  // namespace mirvo::web
