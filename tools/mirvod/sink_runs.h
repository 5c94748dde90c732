#pragma once

#include <memory>
#include <string>
#include <vector>

#include "run_source.h"
#include "sink_config.h"

namespace mirvo::service {

// The service's runs: each reserved in the catalog, written to its run files
// unless a sink keeps it in their place, and to every sink.
class SinkRuns final : public RunSource {
 public:
  // Opens every configured sink; the first that cannot run is the error,
  // with its table in `source` named.
  static store::Result<std::unique_ptr<SinkRuns>>
  open(store::Store &store, const SinkConfigs &configs, const std::string &source);
  explicit SinkRuns(store::Store &store, std::vector<std::unique_ptr<Sink>> sinks = {});

  store::Result<std::unique_ptr<store::RunWriter>> begin_run(std::string_view producer,
                                                             std::string_view address,
                                                             const store::RunMetadata &metadata,
                                                             bool stamped) override;
  // The first sink's that has them.
  std::optional<web::PublishSnapshot> publish_counters(std::string_view producer) const override;
  std::string stream_connection() const override;
  std::pair<std::string, std::uint64_t> stream_discarded() const override;
  void drain() override;

 private:
  store::Store &store_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  Sink *keeper_ = nullptr;  // the sink that replaces the run files, if one does
};

}  // namespace mirvo::service
