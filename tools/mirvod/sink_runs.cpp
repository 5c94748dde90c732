#include "sink_runs.h"

#include "fan_out_writer.h"
#include "kept_elsewhere_writer.h"

namespace mirvo::service {

store::Result<std::unique_ptr<SinkRuns>>
SinkRuns::open(store::Store &store, const SinkConfigs &configs, const std::string &source) {
  std::vector<std::unique_ptr<Sink>> sinks;
  const SinkConfig *keeper = nullptr;
  for (const auto &config : configs) {
    // Built in steps: g++ 12's -Wrestrict takes "literal" + std::string&& for an overlap.
    std::string where = " ([";
    where.append(config->table()).append("] in ").append(source).append(")");
    auto sink = config->open(store);
    if (!sink) return store::Status::failure(sink.status().error_number, sink.error() + where);
    if (sink.value()->replaces_run_files()) {
      // A run's catalog row counts what one keeper stored; two cannot share it.
      if (keeper != nullptr) {
        std::string both = "[";
        both.append(keeper->table()).append("] and [").append(config->table());
        both.append("] both keep the runs in place of the run files; only one of them can");
        return store::Status::failure(0, both + where);
      }
      keeper = config.get();
    }
    sinks.push_back(std::move(sink).value());
  }
  return std::make_unique<SinkRuns>(store, std::move(sinks));
}

SinkRuns::SinkRuns(store::Store &store, std::vector<std::unique_ptr<Sink>> sinks)
    : store_(store), sinks_(std::move(sinks)) {
  for (const auto &sink : sinks_)
    if (sink->replaces_run_files() && keeper_ == nullptr) keeper_ = sink.get();
}

store::Result<std::unique_ptr<store::RunWriter>>
SinkRuns::begin_run(std::string_view producer, std::string_view address,
                    const store::RunMetadata &metadata, bool stamped) {
  std::unique_ptr<store::RunWriter> first;
  if (keeper_ != nullptr) {
    auto catalog = store_.begin_catalog_run(producer, address, metadata, stamped);
    if (!catalog) return catalog.status();
    auto kept = keeper_->begin_run(catalog.value()->record());
    if (!kept) {
      // The run's number is taken: its row says why it holds nothing.
      (void)catalog.value()->finish(store::EndReason::storage_failed, {}, kept.error());
      return kept.status();
    }
    first = std::make_unique<store::KeptElsewhereWriter>(std::move(catalog).value(),
                                                         std::move(kept).value());
  } else {
    auto local = store_.begin_run(producer, address, metadata, stamped);
    if (!local) return local;
    first = std::move(local).value();
  }
  std::vector<std::unique_ptr<store::RunWriter>> others;
  for (const auto &sink : sinks_) {
    if (sink.get() == keeper_) continue;
    auto writer = sink->begin_run(first->record());
    if (!writer) {
      // As above, and every sink's run begun so far ends with the same word.
      store::FanOutWriter begun(std::move(first), std::move(others));
      (void)begun.finish(store::EndReason::storage_failed, {}, writer.error());
      return writer.status();
    }
    others.push_back(std::move(writer).value());
  }
  if (others.empty()) return first;
  return std::unique_ptr<store::RunWriter>(
      std::make_unique<store::FanOutWriter>(std::move(first), std::move(others)));
}

std::optional<web::PublishSnapshot> SinkRuns::publish_counters(std::string_view producer) const {
  for (const auto &sink : sinks_)
    if (auto counters = sink->publish_counters(producer)) return counters;
  return std::nullopt;
}

std::string SinkRuns::stream_connection() const {
  for (const auto &sink : sinks_)
    if (std::string state = sink->stream_connection(); !state.empty()) return state;
  return {};
}

std::pair<std::string, std::uint64_t> SinkRuns::stream_discarded() const {
  for (const auto &sink : sinks_)
    if (auto discarded = sink->stream_discarded(); !discarded.first.empty()) return discarded;
  return {};
}

void SinkRuns::drain() {
  for (const auto &sink : sinks_) sink->drain();
}

}  // namespace mirvo::service
