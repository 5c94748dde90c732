#pragma once

#include <cstdint>

#include "options.h"

namespace mirvo::produce {

enum class StreamEnd { all_sent, server_ended, interrupted };

struct StreamResult {
  std::uint64_t accepted = 0;  // blocks MIRVOtransferTxData took
  double seconds = 0;
  StreamEnd end = StreamEnd::all_sent;
};

// Sends stamped blocks 0, 1, 2, ... through the library while a session
// streams; returns once the last accepted block is finished.
StreamResult stream_blocks(const Options &options);

}  // namespace mirvo::produce
