#include "metrics_text.h"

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

 private:
  std::string &out_;
  std::string_view name_;
};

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
    Family f(out, "mirvo_bytes_received_total", "counter", "Payload bytes received and stored.");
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
    Family f(out, "mirvo_storage_errors_total", "counter",
             "Times the storage refused a block or a run's record.");
    for (const auto &p : producers) f.sample(p, std::to_string(p.storage_errors));
  }
  {
    Family f(out, "mirvo_backpressure_seconds_total", "counter",
             "Seconds the producer was held back because the storage refused blocks.");
    for (const auto &p : producers) f.sample(p, number(p.backpressure_seconds));
  }
  if (snapshot.stream_connection.empty()) return out;
  static constexpr std::pair<const char *, const char *> kPublish[] = {
      {"mirvo_stream_published_total", "Messages handed to the JetStream stream."},
      {"mirvo_stream_acknowledged_total", "Messages the stream acknowledged as stored."},
      {"mirvo_stream_republished_total",
       "Messages sent again after a negative or missing acknowledgement."},
      {"mirvo_stream_pending", "Messages not yet acknowledged by the stream."}};
  for (std::size_t i = 0; i < std::size(kPublish); ++i) {
    Family f(out, kPublish[i].first, i == 3 ? "gauge" : "counter", kPublish[i].second);
    for (const auto &p : producers) {
      if (!p.publish) continue;
      const PublishSnapshot &c = *p.publish;
      const std::uint64_t values[] = {c.published, c.acknowledged, c.republished, c.pending};
      f.sample(p, std::to_string(values[i]));
    }
  }
  out += "# HELP mirvo_stream_connection_state The JetStream cluster connection: 1 for its "
         "current state.\n# TYPE mirvo_stream_connection_state gauge\n";
  for (const char *state : {"connected", "connecting", "reconnecting", "disconnected", "closed"})
    out += std::string("mirvo_stream_connection_state{state=\"") + state + "\"} " +
           (snapshot.stream_connection == state ? "1" : "0") + "\n";
  return out;
}

}  // namespace mirvo::web
