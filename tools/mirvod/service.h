#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "producer_state.h"
#include "run_source.h"
#include "stamp_carries.h"
#include "supervisor.h"

namespace mirvo::service {

// The supervisors of the configured producers.
class Service {
 public:
  explicit Service(RunSource &runs) : runs_(runs) {}
  ~Service() { stop_all(); }
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Makes the running producers those of `producers`: removed ones end their
  // session with a bye, changed ones restart, added ones start, the others
  // are not touched.
  void apply(const std::vector<ProducerConfig> &producers);
  // Ends every session with a bye and waits for the supervisors.
  void stop_all();
  std::vector<ProducerStatus> statuses() const;

 private:
  // Stops the supervisors together, so that their byes overlap.
  static void stop(std::vector<std::unique_ptr<Supervisor>> &supervisors);

  RunSource &runs_;
  StampCarries carries_;  // outlives the supervisors it is handed to
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Supervisor>, std::less<>> supervisors_;
};

}  // namespace mirvo::service
