#include "stream_runs.h"

#include "jetstream_sink.h"
#include "log.h"

namespace mirvo::service {
namespace {

store::Result<std::unique_ptr<store::RunWriter>>
as_writer(store::Result<std::unique_ptr<jetstream::JetStreamSink>> sink) {
  if (!sink) return sink.status();
  return std::unique_ptr<store::RunWriter>(std::move(sink).value());
}

}  // namespace

store::Result<std::unique_ptr<StreamRuns>> StreamRuns::connect(store::Store &store,
                                                               const NatsConfig &config) {
  jetstream::JetStreamSettings settings;
  settings.servers = config.servers;
  settings.stream = config.stream;
  settings.replicas = config.replicas;
  settings.max_bytes = static_cast<int64_t>(config.max_bytes);
  settings.max_pending = config.max_pending;
  settings.discard_old = config.discard_old;
  auto link = jetstream::JetStreamLink::connect(std::move(settings));
  if (!link) return link.status();
  return std::unique_ptr<StreamRuns>(new StreamRuns(store, std::move(link).value(), config.local));
}

store::Result<std::unique_ptr<store::RunWriter>>
StreamRuns::begin_run(const store::RunRecord &run) {
  if (local_) return as_writer(jetstream::JetStreamSink::create(link_, run));
  // Without run files the catalog's count is all a crash leaves: it says
  // what the stream acknowledged, not what was handed over.
  jetstream::JetStreamSink::KeptCallback kept = [&store = store_, record = run,
                                                 said = false](uint64_t blocks) mutable {
    const store::Status status = store.record_kept(record, blocks);
    if (!status && !std::exchange(said, true))
      log_line(Level::warning,
               record.producer + ": run " + std::to_string(record.run) +
                   ": cannot keep its acknowledged count in the catalog: " + status.text,
               {record.producer, record.run});
  };
  return as_writer(jetstream::JetStreamSink::create(link_, run, std::move(kept)));
}

std::optional<web::PublishSnapshot> StreamRuns::publish_counters(std::string_view producer) const {
  const jetstream::PublishCounters c = link_->counters(producer);
  return web::PublishSnapshot{c.published, c.acknowledged, c.republished, c.pending, c.refused};
}

std::string StreamRuns::stream_connection() const { return link_->state(); }

std::pair<std::string, std::uint64_t> StreamRuns::stream_discarded() const {
  return {link_->settings().stream, link_->discarded()};
}

void StreamRuns::drain() {
  // Messages still unacknowledged exist only in this process: give the
  // cluster a while before they go with it.
  const std::size_t left = link_->wait_settled(std::chrono::seconds(10));
  if (left > 0)
    log_line(Level::warning,
             "stopping with " + std::to_string(left) +
                 " messages unacknowledged by the JetStream cluster; they are not in the stream");
}

}  // namespace mirvo::service
