#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "run_record.h"
#include "run_writer.h"
#include "service_snapshot.h"
#include "status.h"

namespace mirvo::service {

// A place every run goes beside its run files (or in their place), open for
// the service's lifetime. Its writers may outlive it.
class Sink {
 public:
  virtual ~Sink() = default;
  // One run's writer; `run` names the producer, the run and its start as the
  // catalog reserved them.
  virtual store::Result<std::unique_ptr<store::RunWriter>>
  begin_run(const store::RunRecord &run) = 0;
  // The runs are kept here instead of in run files: their catalog row is all
  // that is local, and it counts what this sink stored.
  virtual bool replaces_run_files() const { return false; }
  // For the status page, as RunSource gives them.
  virtual std::optional<web::PublishSnapshot> publish_counters(std::string_view) const {
    return std::nullopt;
  }
  virtual std::string stream_connection() const { return {}; }
  virtual std::pair<std::string, std::uint64_t> stream_discarded() const { return {}; }
  // At a stop, once every run is closed: sends what is still due, bounded.
  virtual void drain() {}
};

}  // namespace mirvo::service
