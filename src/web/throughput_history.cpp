#include "throughput_history.h"

#include <charconv>
#include <cmath>
#include <set>

#include "status_json.h"

namespace mirvo::web {
namespace {

void append_points(std::string &out, const std::deque<ThroughputHistory::Point> &points,
                   std::int64_t since_ns) {
  out += '[';
  bool first = true;
  for (const ThroughputHistory::Point &p : points) {
    if (p.t_ns <= since_ns || p.span_ns <= 0) continue;
    if (!first) out += ',';
    first = false;
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, static_cast<double>(p.t_ns) / 1e9,
                             std::chars_format::fixed, 3)
                   .ptr;
    out += '[';
    out.append(text, end);
    const double rate = static_cast<double>(p.bytes) * 1e9 / static_cast<double>(p.span_ns);
    end = std::to_chars(text, text + sizeof text, std::llround(rate)).ptr;
    out += ',';
    out.append(text, end);
    out += ']';
  }
  out += ']';
}

}  // namespace

void ThroughputHistory::record(const ServiceSnapshot &snapshot) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = snapshot.taken_ns;
  // A clock stepped back would give intervals of negative length.
  if (now <= last_ns_) return;
  const std::int64_t span = now - last_ns_;
  const bool first_snapshot = last_ns_ == 0;
  last_ns_ = now;
  std::set<std::string, std::less<>> seen;
  for (const ProducerSnapshot &p : snapshot.producers) {
    seen.insert(p.name);
    const auto [it, added] = series_.try_emplace(p.name);
    Series &s = it->second;
    const std::uint64_t bytes = p.bytes >= s.last_bytes ? p.bytes - s.last_bytes : p.bytes;
    s.last_bytes = p.bytes;
    if (added || first_snapshot) continue;
    s.fine.push_back({now, span, bytes});
    if (s.fine.size() > kFinePoints) s.fine.pop_front();
    // 10 s points end on the same boundaries for every producer: a point
    // ending at 10:00:10 holds the fine ones after 10:00:00 up to it.
    const std::int64_t end = ((now - 1) / kCoarseNs + 1) * kCoarseNs;
    if (s.pending.span_ns > 0 && end != s.pending.t_ns) {
      s.coarse.push_back(s.pending);
      if (s.coarse.size() > kCoarsePoints) s.coarse.pop_front();
      s.pending = {0, 0, 0};
    }
    s.pending = {end, s.pending.span_ns + span, s.pending.bytes + bytes};
    until_ns_ = now;
  }
  std::erase_if(series_, [&](const auto &entry) { return !seen.contains(entry.first); });
}

std::string ThroughputHistory::json(std::int64_t since_ns) const {
  std::lock_guard lock(mutex_);
  char until[64];
  const auto end = std::to_chars(until, until + sizeof until, static_cast<double>(until_ns_) / 1e9,
                                 std::chars_format::fixed, 3)
                       .ptr;
  std::string out = "{\"until\":" + std::string(until, end) + ",\"producers\":[";
  bool first = true;
  for (const auto &[name, s] : series_) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_string(name) + ",\"fine\":";
    append_points(out, s.fine, since_ns);
    out += ",\"coarse\":";
    append_points(out, s.coarse, since_ns);
    out += '}';
  }
  return out + "]}\n";
}

std::size_t ThroughputHistory::points(const std::string &producer, bool coarse) const {
  std::lock_guard lock(mutex_);
  const auto it = series_.find(producer);
  if (it == series_.end()) return 0;
  return coarse ? it->second.coarse.size() : it->second.fine.size();
}

std::int64_t since_ns(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > 1e10)
    return 0;
  return static_cast<std::int64_t>(seconds * 1e9);
}

}  // namespace mirvo::web
