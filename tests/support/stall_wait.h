#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "host_process.h"

namespace mirvo::test {

// One look at a producer's progress.
struct StallSample {
  int returned = 0;    // MIRVOtransferTxData calls that have returned
  bool stuck = false;  // a posted block is not finished
  bool over = false;   // the producer makes no more calls: no stall can come
};

// True once `returned` has stood still for `quiet` while `stuck` held: the
// sender is stuck in a write the peer does not read. Looks every 20 ms, at
// most `limit`; false, said on stderr as `who`'s, when the producer is over
// first, a look fails (nullopt) or the limit passes.
bool wait_stalled(const std::function<std::optional<StallSample>()> &look, Millis quiet,
                  Millis limit, std::string_view who);

}  // namespace mirvo::test
