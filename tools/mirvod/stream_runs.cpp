#include "stream_runs.h"

#include "jetstream_sink.h"
#include "log.h"
#include "stream_only_writer.h"
#include "tee_writer.h"

namespace mirvo::service {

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
StreamRuns::begin_run(std::string_view producer, std::string_view address,
                      const store::RunMetadata &metadata) {
  if (local_) {
    auto local = store_.begin_run(producer, address, metadata);
    if (!local) return local;
    auto sink = jetstream::JetStreamSink::create(link_, local.value()->record());
    if (!sink) {
      // The run's number is taken: its row says why it holds nothing.
      (void)local.value()->finish(store::EndReason::storage_failed, {}, sink.error());
      return sink.status();
    }
    // The local writer first: the run's record (and the catalog's count) is its.
    return std::unique_ptr<store::RunWriter>(
        std::make_unique<jetstream::TeeWriter>(std::move(local).value(), std::move(sink).value()));
  }
  auto catalog = store_.begin_catalog_run(producer, address, metadata);
  if (!catalog) return catalog.status();
  // Without run files the catalog's count is all a crash leaves: it says
  // what the stream acknowledged, not what was handed over.
  jetstream::JetStreamSink::KeptCallback kept =
      [&store = store_, record = catalog.value()->record(), said = false](uint64_t blocks) mutable {
        const store::Status status = store.record_kept(record, blocks);
        if (!status && !std::exchange(said, true))
          log_line(Level::warning,
                   record.producer + ": run " + std::to_string(record.run) +
                       ": cannot keep its acknowledged count in the catalog: " + status.text,
                   {record.producer, record.run});
      };
  auto sink = jetstream::JetStreamSink::create(link_, catalog.value()->record(), std::move(kept));
  if (!sink) {
    (void)catalog.value()->finish(store::EndReason::storage_failed, {}, sink.error());
    return sink.status();
  }
  return std::unique_ptr<store::RunWriter>(std::make_unique<jetstream::StreamOnlyWriter>(
      std::move(catalog).value(), std::move(sink).value()));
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
