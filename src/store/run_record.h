#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "end_reason.h"
#include "run_metadata.h"
#include "verify_counts.h"

namespace mirvo::store {

// What verification of the producer's stamps found over a run: the stamp
// checker's own counts.
using mirvo::VerifyCounts;

// One run as the sidecar and the catalog hold it; times are UTC nanoseconds
// since the epoch.
struct RunRecord {
  std::string producer;
  std::string address;   // the producer's own address text: any bytes
  RunMetadata metadata;  // the operator's, as configured when the run began
  // Its blocks carry stamps (verify = "stamps"): an HDF5 run keeps their
  // numbers. Known only to the run's writers, not kept in the catalog.
  bool stamped = false;
  uint64_t run = 0;
  int64_t started_ns = 0;
  std::optional<int64_t> ended_ns;
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  std::optional<EndReason> end_reason;
  uint32_t files = 0;
  VerifyCounts counts;
  std::string error;
};

}  // namespace mirvo::store
