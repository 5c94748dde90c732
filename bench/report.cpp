#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mirvo::bench {

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Get>
double median_of(const std::vector<Sample> &samples, Get get) {
  std::vector<double> values;
  for (const auto &sample : samples) values.push_back(get(sample));
  return median(values);
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string memory_total() {
  std::ifstream in("/proc/meminfo");
  std::string key, value, unit;
  in >> key >> value >> unit;
  return value + " " + unit;
}

std::string kernel() {
  utsname name{};
  uname(&name);
  return std::string(name.sysname) + " " + name.release;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::raw: return "raw";
    case Kind::socket_layer: return "socket_layer";
    case Kind::handoff: return "handoff";
    case Kind::handoff_spin: return "handoff_spin";
    case Kind::zeromq: return "zeromq";
    case Kind::library: return "library";
    case Kind::server_raw: return "server_raw";
    case Kind::server_library: return "server_library";
    case Kind::handoff_blocking: return "handoff_blocking";
  }
  return "?";
}

std::string buffer_text(int bytes) {
  if (bytes <= 0) return "default";
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

std::string run_key(const Shape &shape, const CaseSpec &bench_case) {
  return shape.id + "/" + bench_case.id;
}

Report::Report(const Options &options, const std::vector<Shape> &shapes,
               const std::vector<std::pair<const CaseSpec *, std::string>> &skipped,
               const std::map<std::string, std::vector<Sample>> &samples,
               const std::map<std::string, std::vector<std::string>> &errors)
    : options_(options), shapes_(shapes), skipped_(skipped), samples_(samples), errors_(errors) {
  for (const Shape &shape : shapes)
    for (const CaseSpec *bench_case : shape.cases) {
      Summary summary;
      summary.shape = &shape;
      summary.bench_case = bench_case;
      const auto found = samples.find(run_key(shape, *bench_case));
      if (found != samples.end() && !found->second.empty()) {
        const auto &runs = found->second;
        summary.rounds = int(runs.size());
        summary.messages_per_s =
            median_of(runs, [](const Sample &s) { return s.messages_per_s(); });
        summary.mib_per_s = median_of(runs, [](const Sample &s) { return s.mib_per_s(); });
        summary.mib_min = summary.mib_max = runs[0].mib_per_s();
        for (const auto &run : runs) {
          summary.mib_min = std::min(summary.mib_min, run.mib_per_s());
          summary.mib_max = std::max(summary.mib_max, run.mib_per_s());
          summary.bad_messages += run.bad_messages;
        }
        summary.cpu_per_gib = median_of(runs, [](const Sample &s) { return s.cpu_per_gib(); });
        summary.whole_cpu_per_gib = median_of(runs, [](const Sample &s) {
          const double gib = double(s.messages) * message_size / (1 << 30);
          return s.whole_cpu_seconds / gib;
        });
        summary.sender_us_per_block =
            median_of(runs, [](const Sample &s) { return s.sender_us_per_block(); });
        summary.sender_core_share =
            median_of(runs, [](const Sample &s) { return s.sender_core_share(); });
        summary.call_median_us = median_of(runs, [](const Sample &s) { return s.call_median_us; });
        summary.call_p99_us = median_of(runs, [](const Sample &s) { return s.call_p99_us; });
        if (bench_case->kind == Kind::library)
          summary.idle_cpu_per_s =
              median_of(runs, [](const Sample &s) { return s.idle_cpu_per_s; });
        summary.sndbuf = runs[0].sndbuf;
        summary.rcvbuf = runs[0].rcvbuf;
      }
      summaries_.push_back(summary);
    }

  for (const Shape &shape : shapes) {
    switch (shape.family()) {
      case Shape::Family::flat: add_flat_ratios(shape); break;
      case Shape::Family::one_cpu: add_one_cpu_ratios(shape); break;
      case Shape::Family::paced: add_paced_ratios(shape); break;
    }
    add_churn_ratios(shape);
    add_targets(shape);
  }
}

void Report::add_flat_ratios(const Shape &shape) {
  auto add = [&](const char *name, const char *numerator, const char *denominator,
                 const char *metric) { add_ratio(shape, name, numerator, denominator, metric); };
  add("library overlap / raw, 16 KiB", "lib-overlap", "raw-16k", "MiB/s");
  add("library non-overlap / raw, 16 KiB", "lib-nonoverlap", "raw-16k", "MiB/s");
  add("library overlap / raw, 1 MiB", "lib-overlap-1m", "raw-1m", "MiB/s");
  add("library non-overlap / plain blocking hand-off (each)", "lib-nonoverlap", "block-each-16k",
      "MiB/s");
  add("library overlap / plain blocking hand-off (previous)", "lib-overlap", "block-prev-16k",
      "MiB/s");
  add("library overlap 1 MiB / plain blocking hand-off 1 MiB", "lib-overlap-1m", "block-prev-1m",
      "MiB/s");
  add("library non-overlap / hand-off model (each)", "lib-nonoverlap", "handoff-each-16k", "MiB/s");
  add("library overlap / hand-off model (previous)", "lib-overlap", "handoff-prev-16k", "MiB/s");
  add("library overlap 1 MiB / hand-off model 1 MiB", "lib-overlap-1m", "handoff-prev-1m", "MiB/s");
  add("library non-overlap / ZeroMQ", "lib-nonoverlap", "zeromq", "MiB/s");
  add("library overlap / ZeroMQ", "lib-overlap", "zeromq", "MiB/s");
  add("library overlap 1 MiB / ZeroMQ", "lib-overlap-1m", "zeromq", "MiB/s");
  add("plain blocking hand-off (each) / raw, 16 KiB", "block-each-16k", "raw-16k", "MiB/s");
  add("plain blocking hand-off (previous) / raw, 16 KiB", "block-prev-16k", "raw-16k", "MiB/s");
  add("plain blocking hand-off (previous) / raw, 1 MiB", "block-prev-1m", "raw-1m", "MiB/s");
  add("hand-off model (previous) / raw, 16 KiB", "handoff-prev-16k", "raw-16k", "MiB/s");
  add("spin hand-off model (previous) / raw, 16 KiB", "spin-prev-16k", "raw-16k", "MiB/s");
  add("spin hand-off model (each) / raw, 16 KiB", "spin-each-16k", "raw-16k", "MiB/s");
  add("spin hand-off model (previous) / raw, 1 MiB", "spin-prev-1m", "raw-1m", "MiB/s");
  add("TcpWrite / raw, 16 KiB", "tcpwrite-16k", "raw-16k", "MiB/s");
  add("TcpWrite / raw, 1 MiB", "tcpwrite-1m", "raw-1m", "MiB/s");
  add("library non-overlap / TcpWrite, 16 KiB", "lib-nonoverlap", "tcpwrite-16k", "MiB/s");
  add("library overlap / TcpWrite, 16 KiB", "lib-overlap", "tcpwrite-16k", "MiB/s");
  add("library overlap 1 MiB / TcpWrite, 1 MiB", "lib-overlap-1m", "tcpwrite-1m", "MiB/s");
  add("ZeroMQ / raw, 16 KiB", "zeromq", "raw-16k", "MiB/s");
  add("library non-overlap CPU / raw CPU, 16 KiB", "lib-nonoverlap", "raw-16k", "CPU s/GiB");
  add("library overlap CPU / raw CPU, 16 KiB", "lib-overlap", "raw-16k", "CPU s/GiB");
  add("library overlap 1 MiB CPU / raw CPU, 1 MiB", "lib-overlap-1m", "raw-1m", "CPU s/GiB");
  add("library non-overlap CPU / plain blocking hand-off CPU", "lib-nonoverlap", "block-each-16k",
      "CPU s/GiB");
  add("MIRVOtransferTxData median / raw send median", "lib-nonoverlap", "raw-16k", "call median");
  add("receiver library / raw recv loop", "rx-lib", "rx-raw", "MiB/s");
  add("receiver library CPU / raw recv loop CPU", "rx-lib", "rx-raw", "CPU s/GiB");
}

void Report::add_churn_ratios(const Shape &shape) {
  add_ratio(shape, "library non-overlap with / without stranger churn", "lib-nonoverlap-churn",
            "lib-nonoverlap", "MiB/s");
  add_ratio(shape, "library overlap 1 MiB with / without stranger churn", "lib-overlap-1m-churn",
            "lib-overlap-1m", "MiB/s");
}

void Report::add_one_cpu_ratios(const Shape &shape) {
  auto add = [&](const char *name, const char *numerator, const char *denominator,
                 const char *metric) { add_ratio(shape, name, numerator, denominator, metric); };
  add("library non-overlap / raw, 16 KiB", "lib-nonoverlap", "raw-16k", "MiB/s");
  add("library overlap / raw, 16 KiB", "lib-overlap", "raw-16k", "MiB/s");
  add("library overlap 1 MiB / raw, 1 MiB", "lib-overlap-1m", "raw-1m", "MiB/s");
  add("plain blocking hand-off (each) / raw, 16 KiB", "block-each-16k", "raw-16k", "MiB/s");
  add("plain blocking hand-off (previous) / raw, 16 KiB", "block-prev-16k", "raw-16k", "MiB/s");
  add("spin hand-off model (each) / raw, 16 KiB", "spin-each-16k", "raw-16k", "MiB/s");
  add("library non-overlap / plain blocking hand-off (each)", "lib-nonoverlap", "block-each-16k",
      "MiB/s");
  add("library overlap / plain blocking hand-off (previous)", "lib-overlap", "block-prev-16k",
      "MiB/s");
}

void Report::add_paced_ratios(const Shape &shape) {
  auto add = [&](const char *name, const char *numerator, const char *denominator,
                 const char *metric) { add_ratio(shape, name, numerator, denominator, metric); };
  add("library non-overlap / plain blocking hand-off (each), producer CPU", "lib-nonoverlap",
      "block-each-16k", "sender CPU/block");
  add("library overlap / plain blocking hand-off (previous), producer CPU", "lib-overlap",
      "block-prev-16k", "sender CPU/block");
  add("library non-overlap / raw send, producer CPU", "lib-nonoverlap", "raw-16k",
      "sender CPU/block");
  add("plain blocking hand-off (each) / raw send, producer CPU", "block-each-16k", "raw-16k",
      "sender CPU/block");
}

const Summary *Report::find(const Shape &shape, const std::string &id) const {
  for (const auto &summary : summaries_)
    if (summary.shape == &shape && summary.bench_case->id == id && summary.rounds > 0)
      return &summary;
  return nullptr;
}

void Report::add_ratio(const Shape &shape, const std::string &name, const std::string &numerator,
                       const std::string &denominator, const std::string &metric) {
  const Summary *a = find(shape, numerator);
  const Summary *b = find(shape, denominator);
  if (a == nullptr || b == nullptr) return;
  auto get = [&](const Summary *s) {
    if (metric == "MiB/s") return s->mib_per_s;
    if (metric == "CPU s/GiB") return s->cpu_per_gib;
    if (metric == "sender CPU/block") return s->sender_us_per_block;
    return s->call_median_us;
  };
  auto get_one = [&](const Sample &s) {
    if (metric == "MiB/s") return s.mib_per_s();
    if (metric == "CPU s/GiB") return s.cpu_per_gib();
    if (metric == "sender CPU/block") return s.sender_us_per_block();
    return s.call_median_us;
  };
  if (get(b) <= 0) return;
  // Within one round the two cases ran minutes apart at most, so a slow
  // spell of the machine that spans a round moves both.
  const std::string key_a = shape.id + "/" + numerator, key_b = shape.id + "/" + denominator;
  std::vector<double> per_round;
  for (const Sample &x : samples_.at(key_a))
    for (const Sample &y : samples_.at(key_b))
      if (x.round == y.round && get_one(y) > 0) per_round.push_back(get_one(x) / get_one(y));
  ratios_.push_back({shape.prefix + name, key_a, key_b, metric, get(a) / get(b),
                     per_round.empty() ? -1 : median(per_round)});
}

void Report::add_targets(const Shape &shape) {
  auto ratio = [&](const std::string &name) -> const Ratio * {
    for (const auto &r : ratios_)
      if (r.name == shape.prefix + name) return &r;
    return nullptr;
  };
  auto target = [&](const std::string &text, const std::string &ratio_name, double limit,
                    bool at_most, bool checked = true) {
    if (const Ratio *r = ratio(ratio_name))
      targets_.push_back({shape.prefix + text, r->value, limit, at_most, checked});
  };
  switch (shape.family()) {
    case Shape::Family::flat:
      target("non-overlap, TcpWind 16 KiB: >= 0.90x raw TCP 16 KiB",
             "library non-overlap / raw, 16 KiB", 0.90, false);
      target("overlap, TcpWind 16 KiB: >= 0.90x raw TCP 16 KiB", "library overlap / raw, 16 KiB",
             0.90, false);
      target("overlap, TcpWind 1 MiB: >= 0.90x raw TCP 1 MiB", "library overlap / raw, 1 MiB", 0.90,
             false);
      target("overlap, TcpWind 1 MiB: >= 2x ZeroMQ", "library overlap 1 MiB / ZeroMQ", 2.0, false);
      // Reported for comparison with earlier runs; --check-targets leaves them out.
      target("CPU/GiB non-overlap: <= 1.2x raw 16 KiB", "library non-overlap CPU / raw CPU, 16 KiB",
             1.2, true, false);
      target("CPU/GiB overlap: <= 1.2x raw 16 KiB", "library overlap CPU / raw CPU, 16 KiB", 1.2,
             true, false);
      target("CPU/GiB overlap 1 MiB: <= 1.5x raw 1 MiB",
             "library overlap 1 MiB CPU / raw CPU, 1 MiB", 1.5, true, false);
      target("median MIRVOtransferTxData (non-overlap): <= 1.3x raw send",
             "MIRVOtransferTxData median / raw send median", 1.3, true, false);
      target("receiver library: >= 0.95x a raw recv loop", "receiver library / raw recv loop", 0.95,
             false);
      break;
    case Shape::Family::one_cpu:
      target("non-overlap: >= 0.85x raw TCP on the same CPU", "library non-overlap / raw, 16 KiB",
             0.85, false);
      target("overlap: >= 0.85x raw TCP on the same CPU", "library overlap / raw, 16 KiB", 0.85,
             false);
      break;
    case Shape::Family::paced:
      target("non-overlap producer CPU: <= 1.2x plain blocking hand-off",
             "library non-overlap / plain blocking hand-off (each), producer CPU", 1.2, true);
      target("overlap producer CPU: <= 1.2x plain blocking hand-off",
             "library overlap / plain blocking hand-off (previous), producer CPU", 1.2, true);
      break;
  }
  target("stranger churn costs the allowed stream <= 5 % (non-overlap)",
         "library non-overlap with / without stranger churn", 0.95, false);
  target("stranger churn costs the allowed stream <= 5 % (overlap 1 MiB)",
         "library overlap 1 MiB with / without stranger churn", 0.95, false);
  // An idle producer: the library's threads may spin only briefly.
  for (const auto &summary : summaries_)
    if (summary.shape == &shape && summary.bench_case->kind == Kind::library &&
        summary.rounds > 0 && summary.idle_cpu_per_s >= 0)
      targets_.push_back({shape.prefix + "idle producer costs ~0 CPU (" + summary.bench_case->id +
                              ", CPU s per s)",
                          summary.idle_cpu_per_s, 0.01, true});
}

bool Report::targets_met() const {
  return std::all_of(targets_.begin(), targets_.end(),
                     [](const Target &t) { return !t.checked || t.met(); });
}

void Report::print_table(std::FILE *out, const Shape &shape) const {
  std::fprintf(out, "\n%s\n\n", shape.label.c_str());
  std::fprintf(out, "%-22s %-52s %8s %7s %9s %8s %6s %8s %8s %8s\n", "case", "", "msgs/s", "MiB/s",
               "CPU s/GiB", "snd CPU", "snd", "call med", "call p99", "idle CPU");
  std::fprintf(out, "%-22s %-52s %8s %7s %9s %8s %6s %8s %8s %8s\n", "", "", "", "", "(both)",
               "us/block", "cores", "us", "us", "s/s");
  for (const auto &s : summaries_) {
    if (s.shape != &shape) continue;
    if (s.rounds == 0) {
      std::fprintf(out, "%-22s %-52s  no successful round\n", s.bench_case->id,
                   s.bench_case->label);
      continue;
    }
    char idle[16] = "-";
    if (s.idle_cpu_per_s >= 0) std::snprintf(idle, sizeof idle, "%.4f", s.idle_cpu_per_s);
    std::fprintf(out, "%-22s %-52s %8.0f %7.0f %9.3f %8.2f %6.3f %8.2f %8.2f %8s\n",
                 s.bench_case->id, s.bench_case->label, s.messages_per_s, s.mib_per_s,
                 s.cpu_per_gib, s.sender_us_per_block, s.sender_core_share, s.call_median_us,
                 s.call_p99_us, idle);
  }
}

void Report::print(std::FILE *out) const {
  std::fprintf(out, "\nmachine: %s, %ld CPUs, %s; %d round(s) of %.2f s per case\n",
               cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN), kernel().c_str(),
               options_.rounds, options_.seconds);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::fprintf(out, "load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (!options_.note.empty()) std::fprintf(out, "note: %s\n", options_.note.c_str());
  if (options_.quickack)
    std::fprintf(out, "receivers playing a server set TCP_QUICKACK after every recv\n");
  for (const Shape &shape : shapes_) print_table(out, shape);
  std::fprintf(out, "\n(snd CPU = user + system CPU of the sender process over its window, per "
                    "block and in cores;\n call = one send / one post / one zmq_send / one "
                    "MIRVOtransferTxData, as the case has it)\n");
  for (const auto &[bench_case, why] : skipped_)
    std::fprintf(out, "skipped %s: %s\n", bench_case->id, why.c_str());
  for (const auto &s : summaries_)
    if (s.bad_messages > 0)
      std::fprintf(out, "WARNING %s: %llu data messages with a wrong header\n",
                   run_key(*s.shape, *s.bench_case).c_str(),
                   static_cast<unsigned long long>(s.bad_messages));
  for (const auto &[id, list] : errors_)
    std::fprintf(out, "FAILED %s: %zu round(s), first: %s\n", id.c_str(), list.size(),
                 list[0].c_str());

  std::fprintf(out, "\nratios of medians (and the median of the ratios within each round)\n");
  for (const auto &r : ratios_)
    std::fprintf(out, "  %-82s %6.2fx (%5.2fx)  %s\n", r.name.c_str(), r.value, r.per_round,
                 r.metric.c_str());
  std::fprintf(out, "\ntargets\n");
  for (const auto &t : targets_)
    std::fprintf(out, "  %-4s %-78s %9.4g (%s %g)%s\n", t.met() ? "met" : "MISS", t.name.c_str(),
                 t.value, t.at_most ? "<=" : ">=", t.limit, t.checked ? "" : " not checked");
}

bool Report::write_json(const std::string &path) const {
  std::ostringstream j;
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  j << "{\n  \"date\": " << json_string(date) << ",\n  \"note\": " << json_string(options_.note)
    << ",\n";
  j << "  \"machine\": {\"cpu\": " << json_string(cpu_model())
    << ", \"cpus\": " << sysconf(_SC_NPROCESSORS_ONLN)
    << ", \"memory\": " << json_string(memory_total()) << ", \"kernel\": " << json_string(kernel())
    << "},\n";
  j << "  \"options\": {\"rounds\": " << options_.rounds
    << ", \"seconds\": " << json_number(options_.seconds)
    << ", \"idle_seconds\": " << json_number(options_.idle_seconds)
    << ", \"spin_us\": " << json_number(options_.spin_us)
    << ", \"smoke\": " << (options_.smoke ? "true" : "false")
    << ", \"quickack\": " << (options_.quickack ? "true" : "false")
    << ", \"message_size\": " << message_size << "},\n";
  j << "  \"shapes\": [\n";
  for (std::size_t i = 0; i < shapes_.size(); ++i) {
    const Shape &shape = shapes_[i];
    j << "    {\"id\": " << json_string(shape.id) << ", \"label\": " << json_string(shape.label)
      << ", \"rate\": " << json_number(shape.rate)
      << ", \"sender_cpus\": " << json_string(cpu_list_text(shape.sender_cpus))
      << ", \"receiver_cpus\": " << json_string(cpu_list_text(shape.receiver_cpus)) << "}"
      << (i + 1 < shapes_.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"cases\": [\n";
  for (std::size_t i = 0; i < summaries_.size(); ++i) {
    const Summary &s = summaries_[i];
    j << "    {\"shape\": " << json_string(s.shape->id)
      << ", \"id\": " << json_string(s.bench_case->id)
      << ", \"label\": " << json_string(s.bench_case->label)
      << ", \"kind\": " << json_string(kind_name(s.bench_case->kind))
      << ", \"buffer\": " << s.bench_case->buffer
      << ", \"overlap\": " << (s.bench_case->overlap ? "true" : "false")
      << ", \"sndbuf_reported\": " << (s.sndbuf > 0 ? std::to_string(s.sndbuf) : "null")
      << ", \"rcvbuf_reported\": " << (s.rcvbuf > 0 ? std::to_string(s.rcvbuf) : "null") << ",\n";
    j << "     \"median\": {\"messages_per_s\": " << json_number(s.messages_per_s)
      << ", \"mib_per_s\": " << json_number(s.mib_per_s)
      << ", \"cpu_s_per_gib\": " << json_number(s.cpu_per_gib)
      << ", \"whole_process_cpu_s_per_gib\": " << json_number(s.whole_cpu_per_gib)
      << ", \"sender_cpu_us_per_block\": " << json_number(s.sender_us_per_block)
      << ", \"sender_cores\": " << json_number(s.sender_core_share)
      << ", \"call_median_us\": " << json_number(s.call_median_us)
      << ", \"call_p99_us\": " << json_number(s.call_p99_us) << ", \"idle_cpu_s_per_s\": "
      << (s.idle_cpu_per_s >= 0 ? json_number(s.idle_cpu_per_s) : "null") << "},\n";
    j << "     \"rounds\": [";
    const auto found = samples_.find(run_key(*s.shape, *s.bench_case));
    if (found != samples_.end()) {
      for (std::size_t r = 0; r < found->second.size(); ++r) {
        const Sample &x = found->second[r];
        j << (r ? ",\n                " : "") << "{\"seconds\": " << json_number(x.seconds)
          << ", \"messages\": " << x.messages << ", \"mib_per_s\": " << json_number(x.mib_per_s())
          << ", \"cpu_s\": " << json_number(x.cpu_seconds)
          << ", \"whole_process_cpu_s\": " << json_number(x.whole_cpu_seconds)
          << ", \"sender_cpu_s\": " << json_number(x.sender_cpu_seconds)
          << ", \"sender_seconds\": " << json_number(x.sender_seconds)
          << ", \"call_median_us\": " << json_number(x.call_median_us)
          << ", \"call_p99_us\": " << json_number(x.call_p99_us) << ", \"call_quantiles_us\": {";
        for (std::size_t q = 0; q < x.call_quantiles_us.size(); ++q)
          j << (q ? ", " : "") << "\"" << call_quantiles[q]
            << "\": " << json_number(x.call_quantiles_us[q]);
        j << "}}";
      }
    }
    j << "]";
    const auto failed = errors_.find(run_key(*s.shape, *s.bench_case));
    if (failed != errors_.end())
      j << ",\n     \"errors\": [" << json_string(failed->second[0]) << "]";
    j << "}" << (i + 1 < summaries_.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"skipped\": [";
  for (std::size_t i = 0; i < skipped_.size(); ++i)
    j << (i ? ", " : "") << "{\"id\": " << json_string(skipped_[i].first->id)
      << ", \"reason\": " << json_string(skipped_[i].second) << "}";
  j << "],\n  \"ratios\": [\n";
  for (std::size_t i = 0; i < ratios_.size(); ++i) {
    const Ratio &r = ratios_[i];
    j << "    {\"name\": " << json_string(r.name) << ", \"numerator\": " << json_string(r.numerator)
      << ", \"denominator\": " << json_string(r.denominator)
      << ", \"metric\": " << json_string(r.metric) << ", \"value\": " << json_number(r.value)
      << ", \"per_round_median\": " << json_number(r.per_round) << "}"
      << (i + 1 < ratios_.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"targets\": [\n";
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const Target &t = targets_[i];
    j << "    {\"name\": " << json_string(t.name) << ", \"value\": " << json_number(t.value)
      << ", \"limit\": " << json_number(t.limit)
      << ", \"at_most\": " << (t.at_most ? "true" : "false")
      << ", \"met\": " << (t.met() ? "true" : "false")
      << ", \"checked\": " << (t.checked ? "true" : "false") << "}"
      << (i + 1 < targets_.size() ? "," : "") << "\n";
  }
  j << "  ]\n}\n";
  std::ofstream out(path);
  out << j.str();
  return bool(out);
}

bool Report::write_plot_data(const std::string &path) const {
  std::ofstream out(path);
  out << "# index id median_mib_s min_mib_s max_mib_s kind_number kind buffer\n";
  int index = 0;
  for (const auto &s : summaries_) {
    // A paced case's throughput is its rate.
    if (s.rounds == 0 || s.shape->family() == Shape::Family::paced) continue;
    const std::string name =
        s.shape->id == "flat" ? s.bench_case->id : s.bench_case->id + (" (" + s.shape->id + ")");
    out << index++ << " \"" << name << "\" " << json_number(s.mib_per_s) << " "
        << json_number(s.mib_min) << " " << json_number(s.mib_max) << " "
        << int(s.bench_case->kind) + 1 << " " << kind_name(s.bench_case->kind) << " \""
        << buffer_text(s.bench_case->buffer) << "\"\n";
  }
  return bool(out);
}

}  // namespace mirvo::bench
