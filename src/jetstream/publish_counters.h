#pragma once

#include <cstdint>

namespace mirvo::jetstream {

// What one producer's messages have done so far, for metrics.
struct PublishCounters {
  uint64_t published = 0;     // messages handed to the sink (blocks, run starts and ends)
  uint64_t acknowledged = 0;  // stored by the stream (a deduplicated republish included)
  uint64_t republished = 0;   // sent again after a negative or missing acknowledgement
  uint64_t pending = 0;       // not yet acknowledged
  uint64_t refused = 0;       // blocks of ended runs the stream refused: never stored there
};

}  // namespace mirvo::jetstream
