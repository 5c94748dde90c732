/*
 * Writes the figures of a finished soak as a table on standard output and, when asked, as a JSON
 * file. Both walk the session kinds in the order of kAllKinds and take the overall result from
 * Figures::passed(), so the two cannot disagree. The growth bounds printed beside each series are
 * the same constants that passed() tests.
 */
#include "report.h"

#include <cstdio>

namespace mirvo::soak {
namespace {

// std::uint64_t may be unsigned long or unsigned long long depending on the platform; the cast
// makes it match %llu everywhere, as ll does for %lld.
unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }
long long ll(std::int64_t value) { return static_cast<long long>(value); }

const char *verdict(bool good) { return good ? "flat" : "GROWING"; }

// Growth is the maximum less the first sample, so a peak counts even if the value fell again:
// first 20, max 23 and last 20 is a growth of 3. With checked false the series is shown without a
// verdict.
void print_series(const char *name, const Series &series, std::int64_t bound, bool checked = true) {
  std::printf("  %-12s first %lld, last %lld, max %lld", name, ll(series.first), ll(series.last),
              ll(series.max));
  if (checked)
    std::printf(" (%s: at most +%lld)\n", verdict(series.growth() <= bound), ll(bound));
  else
    std::printf(" (not checked in a sanitizer build)\n");
}

// The name is written unescaped, so it has to be plain text. JSON allows no comma after the last
// member, hence the flag.
void json_series(std::FILE *out, const char *name, const Series &series, bool last) {
  std::fprintf(
      out, "    \"%s\": {\"first\": %lld, \"last\": %lld, \"max\": %lld, \"samples\": %lld}%s\n",
      name, ll(series.first), ll(series.last), ll(series.max), ll(series.count), last ? "" : ",");
}

}  // namespace

void print_report(const Figures &figures) {
  const std::uint64_t blocks = figures.blocks_received();
  // The rate is printed as 0 when no time was measured, which avoids a division by zero.
  std::printf(
      "mirvo-soak: %llu blocks arrived in %llu sessions, %.1f s (%.0f blocks/s), seed %llu\n",
      ull(blocks), ull(figures.sessions()), figures.seconds,
      figures.seconds > 0 ? double(blocks) / figures.seconds : 0.0, ull(figures.options.seed));
  std::printf("  %-13s %8s %10s %12s %6s %9s %11s\n", "kind", "sessions", "received",
              "acknowledged", "lost", "most lost", "end-of-data");
  for (const Kind kind : kAllKinds) {
    // The enum value is the index, so the entries of kinds must stay in the order of Kind.
    const auto &k = figures.kinds[static_cast<std::size_t>(kind)];
    // kind_name returns a string_view, which need not end in a zero; %s needs the std::string
    // copy.
    std::printf("  %-13s %8llu %10llu %12llu %6llu %9llu %11llu\n",
                std::string(kind_name(kind)).c_str(), ull(k.sessions), ull(k.blocks_received),
                ull(k.blocks_acknowledged), ull(k.blocks_lost), ull(k.most_lost),
                ull(k.end_of_data_messages));
  }
  std::printf("  lost: acknowledged blocks in flight when the server ended the connection (at most "
              "%llu a session)\n",
              ull(kLossBound));
  std::printf("  host process, sampled between sessions (%lld samples):\n",
              ll(figures.rss_kb.count));
  print_series("VmRSS kB", figures.rss_kb, kRssGrowthKb, kRssChecked);
  print_series("descriptors", figures.descriptors, kDescriptorGrowth);
  print_series("threads", figures.threads, kThreadGrowth);
  std::printf("  failed data-message writes reported by the library: %llu\n",
              ull(figures.failed_writes));
  // The count can be larger than the list, because the soak stops storing texts after a fixed
  // number but goes on counting.
  if (figures.failure_count > 0) {
    std::printf("  %llu failures; the first:\n", ull(figures.failure_count));
    for (const auto &failure : figures.failures) std::printf("    %s\n", failure.c_str());
  }
  std::printf("mirvo-soak: %s\n", figures.passed() ? "PASSED" : "FAILED");
}

// An existing file is overwritten. The failure texts are left out and only their number is
// written, so no free text needs escaping.
bool write_json(const Figures &figures, const std::string &path) {
  std::FILE *out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::fprintf(out, "{\n  \"passed\": %s,\n", figures.passed() ? "true" : "false");
  std::fprintf(out,
               "  \"blocks_requested\": %llu,\n  \"sessions_per_kind\": %llu,\n  \"seed\": %llu,\n",
               ull(figures.options.blocks), ull(figures.options.sessions_per_kind),
               ull(figures.options.seed));
  std::fprintf(out, "  \"blocks_received\": %llu,\n  \"sessions\": %llu,\n  \"seconds\": %.3f,\n",
               ull(figures.blocks_received()), ull(figures.sessions()), figures.seconds);
  std::fprintf(out, "  \"loss_bound_per_session\": %llu,\n  \"kinds\": {\n", ull(kLossBound));
  for (std::size_t i = 0; i < kAllKinds.size(); ++i) {
    // Paired with kAllKinds[i] below, which works because that array lists the kinds in enum
    // order.
    const auto &k = figures.kinds[i];
    std::fprintf(out,
                 "    \"%s\": {\"sessions\": %llu, \"blocks_received\": %llu, "
                 "\"blocks_acknowledged\": %llu, "
                 "\"blocks_lost\": %llu, \"most_lost\": %llu, \"end_of_data_messages\": %llu}%s\n",
                 std::string(kind_name(kAllKinds[i])).c_str(), ull(k.sessions),
                 ull(k.blocks_received), ull(k.blocks_acknowledged), ull(k.blocks_lost),
                 ull(k.most_lost), ull(k.end_of_data_messages),
                 i + 1 < kAllKinds.size() ? "," : "");
  }
  std::fprintf(out, "  },\n  \"host\": {\n    \"rss_checked\": %s,\n",
               kRssChecked ? "true" : "false");
  json_series(out, "rss_kb", figures.rss_kb, false);
  json_series(out, "descriptors", figures.descriptors, false);
  json_series(out, "threads", figures.threads, true);
  std::fprintf(out, "  },\n  \"failed_writes\": %llu,\n  \"failures\": %llu\n}\n",
               ull(figures.failed_writes), ull(figures.failure_count));
  // Buffered text may reach the file only now, so a full disk can first show in the result of
  // fclose.
  return std::fclose(out) == 0;
}

}  // namespace mirvo::soak
