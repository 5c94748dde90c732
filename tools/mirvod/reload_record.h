#pragma once

#include <atomic>
#include <cstdint>

#include "service_snapshot.h"
#include "time_text.h"

namespace mirvo::service {

// How the last reading of the configuration went, written by the thread
// that reloads and read by the HTTP endpoint's: the start counts as a
// reading that was taken.
class ReloadRecord {
 public:
  void record(bool taken) {
    if (taken) success_ns_ = utc_now_ns();
    successful_ = taken;
  }
  web::ReloadSnapshot snapshot() const { return {successful_, success_ns_}; }

 private:
  std::atomic<bool> successful_{true};
  std::atomic<std::int64_t> success_ns_{utc_now_ns()};
};

}  // namespace mirvo::service
