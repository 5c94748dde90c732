#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console.h"
#include "options.h"

namespace mirvo::receive {

struct ProducerOutcome {
  bool passed = false;  // the stream ended normally and, with --verify, checked clean
  std::uint64_t blocks = 0;
  std::optional<Clock::time_point> first, last;  // arrival of the first and the last block
};

// Drains one producer from the address exchange to the end of its session,
// verifying and writing its blocks as the options say, and reports on
// `console` (each line prefixed with `prefix`). Catches every failure.
ProducerOutcome run_producer(const Options &options, const std::string &host, Console &console,
                             std::size_t slot, const std::string &prefix);

}  // namespace mirvo::receive
