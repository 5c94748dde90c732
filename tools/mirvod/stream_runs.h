#pragma once

#include <memory>

#include "config.h"
#include "jetstream_link.h"
#include "run_source.h"

namespace mirvo::service {

// Every run published into the JetStream cluster, and also written to disk
// (local = true) or recorded only in the catalog (local = false).
class StreamRuns final : public RunSource {
 public:
  // Fails only on settings the client library refuses; a cluster that is
  // not up yet is waited for in the background.
  static store::Result<std::unique_ptr<StreamRuns>> connect(store::Store &store,
                                                            const NatsConfig &config);

  store::Result<std::unique_ptr<store::RunWriter>>
  begin_run(std::string_view producer, std::string_view address,
            const store::RunMetadata &metadata) override;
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
