#include "metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace mirvo::web {
namespace {

std::string number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

// Milliseconds exactly: a double of the nanoseconds would print ...0.2499998.
std::string epoch_seconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000 / 1'000'000));
  return text;
}

// One metric family: its header once, then a sample per producer.
class Family {
 public:
  Family(std::string &out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(const ProducerSnapshot &producer, const std::string &value,
              std::string_view label = {}, std::string_view label_value = {}) {
    out_ += name_;
    out_ += "{producer=\"" + escape_label_value(producer.name) + "\"";
    if (!label.empty()) {
      out_ += ',';
      out_ += label;
      out_ += "=\"" + escape_label_value(label_value) + "\"";
    }
    out_ += "} " + value + "\n";
  }
  // A sample with the labels given as they are written, "" for none.
  void sample(std::string_view labels, const std::string &value) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ' + value + '\n';
  }

 private:
  std::string &out_;
  std::string name_;
};

std::string name_of(std::string_view service, std::string_view family) {
  std::string name(service);
  for (char &c : name)
    if (c == '-') c = '_';
  return name + "_" + std::string(family);
}

std::string path_label(const DiskSnapshot &disk) {
  return "path=\"" + escape_label_value(disk.path) + "\"";
}

// The process, the disks and the configuration: one sample each, not per producer.
void service_families(std::string &out, const ServiceSnapshot &snapshot) {
  if (!snapshot.version.empty()) {
    const std::string name = name_of(snapshot.service, "build_info");
    Family f(out, name, "gauge", "Always 1; the labels say which build is running.");
    f.sample("version=\"" + escape_label_value(snapshot.version) + "\"", "1");
  }
  if (const auto &p = snapshot.process) {
    Family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.")
        .sample("", number(p->cpu_seconds));
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
        .sample("", std::to_string(p->resident_bytes));
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
        .sample("", std::to_string(p->virtual_bytes));
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.")
        .sample("", std::to_string(p->open_fds));
    if (p->max_fds != 0)
      Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.")
          .sample("", std::to_string(p->max_fds));
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.")
        .sample("", number(p->start_time_seconds));
  }
  if (!snapshot.disks.empty()) {
    {
      Family f(out, name_of(snapshot.service, "disk_free_bytes"), "gauge",
               "Bytes the service may still write on the data directory's file system.");
      for (const auto &d : snapshot.disks) f.sample(path_label(d), std::to_string(d.free_bytes));
    }
    {
      Family f(out, name_of(snapshot.service, "disk_size_bytes"), "gauge",
               "Size of the data directory's file system in bytes.");
      for (const auto &d : snapshot.disks) f.sample(path_label(d), std::to_string(d.total_bytes));
    }
    {
      Family f(out, name_of(snapshot.service, "disk_seconds_to_full"), "gauge",
               "Seconds until the file system is full at the rate it filled over the last "
               "minute; absent while it is not filling.");
      for (const auto &d : snapshot.disks)
        if (d.seconds_to_full) f.sample(path_label(d), number(*d.seconds_to_full));
    }
  }
  if (const auto &r = snapshot.reload) {
    Family(out, name_of(snapshot.service, "config_last_reload_successful"), "gauge",
           "1 when the last reading of the configuration was taken, 0 when it was refused.")
        .sample("", r->successful ? "1" : "0");
    Family(out, name_of(snapshot.service, "config_last_reload_success_timestamp_seconds"), "gauge",
           "When the configuration was last read and taken, in seconds since the epoch.")
        .sample("", epoch_seconds(r->last_success_ns));
  }
  if (snapshot.takeovers)
    Family(out, name_of(snapshot.service, "takeovers_total"), "counter",
           "Producers' leases this service took over from a member of its group gone quiet.")
        .sample("", std::to_string(*snapshot.takeovers));
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string metrics_text(const ServiceSnapshot &snapshot) {
  std::string out;
  const auto &producers = snapshot.producers;
  {
    Family f(out, "mirvo_blocks_received_total", "counter", "Blocks received and stored.");
    for (const auto &p : producers) f.sample(p, std::to_string(p.blocks));
  }
  {
    Family f(out, "mirvo_received_bytes_total", "counter", "Payload bytes received and stored.");
    for (const auto &p : producers) f.sample(p, std::to_string(p.bytes));
  }
  {
    Family f(out, "mirvo_bytes_received_total", "counter",
             "Deprecated name of mirvo_received_bytes_total, the same value; removed in the "
             "next release.");
    for (const auto &p : producers) f.sample(p, std::to_string(p.bytes));
  }
  {
    Family f(out, "mirvo_runs_total", "counter", "Runs ended, by how they ended.");
    for (const auto &p : producers)
      for (const auto &[reason, count] : p.runs_by_end_reason)
        f.sample(p, std::to_string(count), "end_reason", reason);
  }
  {
    Family f(out, "mirvo_producer_up", "gauge", "1 while a session with the producer is open.");
    for (const auto &p : producers) f.sample(p, p.up ? "1" : "0");
  }
  {
    Family f(out, "mirvo_last_block_timestamp_seconds", "gauge",
             "When the last block arrived, in seconds since the epoch.");
    for (const auto &p : producers)
      if (p.last_block_ns != 0) f.sample(p, epoch_seconds(p.last_block_ns));
  }
  {
    Family f(out, "mirvo_verify_errors_total", "counter",
             "Blocks found lost, duplicated, reordered or corrupt by verification.");
    for (const auto &p : producers) {
      if (!p.verify_errors) continue;
      const VerifyCounts &e = *p.verify_errors;
      f.sample(p, std::to_string(e.lost), "kind", "lost");
      f.sample(p, std::to_string(e.duplicated), "kind", "duplicated");
      f.sample(p, std::to_string(e.reordered), "kind", "reordered");
      f.sample(p, std::to_string(e.corrupt), "kind", "corrupt");
    }
  }
  {
    Family f(out, "mirvo_run_number", "gauge",
             "The producer's current or last run, 0 before its first.");
    for (const auto &p : producers) f.sample(p, std::to_string(p.run));
  }
  {
    Family f(out, "mirvo_run_start_time_seconds", "gauge",
             "When the producer's current or last run started, in seconds since the epoch.");
    for (const auto &p : producers)
      if (p.run_started_ns != 0) f.sample(p, epoch_seconds(p.run_started_ns));
  }
  {
    Family f(out, "mirvo_storage_errors_total", "counter",
             "Times the storage refused a block or a run's record.");
    for (const auto &p : producers) f.sample(p, std::to_string(p.storage_errors));
  }
  {
    Family f(out, "mirvo_backpressure_seconds_total", "counter",
             "Seconds the producer was held back because the storage refused blocks.");
    for (const auto &p : producers) f.sample(p, number(p.backpressure_seconds));
  }
  if (std::any_of(producers.begin(), producers.end(), [](const auto &p) { return p.lease; })) {
    Family f(out, "mirvo_lease_held", "gauge",
             "1 while this service holds the producer's lease in its group and may read it.");
    for (const auto &p : producers)
      if (p.lease) f.sample(p, p.lease->held ? "1" : "0");
  }
  service_families(out, snapshot);
  if (snapshot.stream_connection.empty()) return out;
  static constexpr std::pair<const char *, const char *> kPublish[] = {
      {"mirvo_stream_published_total", "Messages handed to the JetStream stream."},
      {"mirvo_stream_acknowledged_total", "Messages the stream acknowledged as stored."},
      {"mirvo_stream_republished_total",
       "Messages sent again after a negative or missing acknowledgement."},
      {"mirvo_stream_pending", "Messages not yet acknowledged by the stream."},
      {"mirvo_stream_refused_total",
       "Blocks of ended runs that the stream refused (at its limits) and never stored."}};
  for (std::size_t i = 0; i < std::size(kPublish); ++i) {
    Family f(out, kPublish[i].first, i == 3 ? "gauge" : "counter", kPublish[i].second);
    for (const auto &p : producers) {
      if (!p.publish) continue;
      const PublishSnapshot &c = *p.publish;
      const std::uint64_t values[] = {c.published, c.acknowledged, c.republished, c.pending,
                                      c.refused};
      f.sample(p, std::to_string(values[i]));
    }
  }
  // The stream is every service's and every producer's: one sample, by name.
  out += "# HELP mirvo_stream_discarded_total Messages the stream discarded to stay within its "
         "limits (discard \"old\"), every producer's.\n# TYPE mirvo_stream_discarded_total "
         "counter\nmirvo_stream_discarded_total{stream=\"" +
         escape_label_value(snapshot.stream) + "\"} " + std::to_string(snapshot.stream_discarded) +
         "\n";
  out += "# HELP mirvo_stream_connection_state The JetStream cluster connection: 1 for its "
         "current state.\n# TYPE mirvo_stream_connection_state gauge\n";
  for (const char *state : {"connected", "connecting", "reconnecting", "disconnected", "closed"})
    out += std::string("mirvo_stream_connection_state{state=\"") + state + "\"} " +
           (snapshot.stream_connection == state ? "1" : "0") + "\n";
  return out;
}

}  // namespace mirvo::web
