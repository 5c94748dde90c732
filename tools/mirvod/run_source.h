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

// Where the supervisors' runs go: the run files, the stream, or both.
class RunSource {
 public:
  virtual ~RunSource() = default;
  // A run of producer, given the operator's metadata.
  virtual store::Result<std::unique_ptr<store::RunWriter>>
  begin_run(std::string_view producer, std::string_view address,
            const store::RunMetadata &metadata) = 0;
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

// The runs on disk only.
class LocalRuns final : public RunSource {
 public:
  explicit LocalRuns(store::Store &store) : store_(store) {}
  store::Result<std::unique_ptr<store::RunWriter>>
  begin_run(std::string_view producer, std::string_view address,
            const store::RunMetadata &metadata) override {
    return store_.begin_run(producer, address, metadata);
  }

 private:
  store::Store &store_;
};

}  // namespace mirvo::service
