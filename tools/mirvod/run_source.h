#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "run_writer.h"
#include "service_snapshot.h"
#include "store.h"

namespace mirvo::service {

// Where the supervisors' runs go: the run files, the sinks, or both (SinkRuns).
class RunSource {
 public:
  virtual ~RunSource() = default;
  // A run of producer, given the operator's metadata; stamped when its
  // blocks are verified by their stamps.
  virtual store::Result<std::unique_ptr<store::RunWriter>>
  begin_run(std::string_view producer, std::string_view address, const store::RunMetadata &metadata,
            bool stamped) = 0;
  // A producer's publish counters; none when nothing is published.
  virtual std::optional<web::PublishSnapshot> publish_counters(std::string_view) const {
    return std::nullopt;
  }
  // The cluster connection's state; empty when there is none.
  virtual std::string stream_connection() const { return {}; }
  // The stream's name and the messages its limits discarded since the start.
  virtual std::pair<std::string, std::uint64_t> stream_discarded() const { return {}; }
  // At a stop, once every run is closed: sends what is still due, bounded.
  virtual void drain() {}
};

}  // namespace mirvo::service
