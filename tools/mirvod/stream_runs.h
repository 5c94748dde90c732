#pragma once

#include <memory>

#include "jetstream_link.h"
#include "nats_config.h"
#include "sink.h"

namespace mirvo::service {

// Every run published into the JetStream cluster, beside its run files
// (local = true) or in their place, with only the catalog row local
// (local = false).
class StreamRuns final : public Sink {
 public:
  // Fails only on settings the client library refuses; a cluster that is
  // not up yet is waited for in the background.
  static store::Result<std::unique_ptr<StreamRuns>> connect(store::Store &store,
                                                            const NatsConfig &config);

  store::Result<std::unique_ptr<store::RunWriter>> begin_run(const store::RunRecord &run) override;
  bool replaces_run_files() const override { return !local_; }
  std::optional<web::PublishSnapshot> publish_counters(std::string_view producer) const override;
  std::string stream_connection() const override;
  std::pair<std::string, std::uint64_t> stream_discarded() const override;
  void drain() override;

 private:
  StreamRuns(store::Store &store, std::shared_ptr<jetstream::JetStreamLink> link, bool local)
      : store_(store), link_(std::move(link)), local_(local) {}
  store::Store &store_;
  std::shared_ptr<jetstream::JetStreamLink> link_;
  const bool local_;
};

}  // namespace mirvo::service
