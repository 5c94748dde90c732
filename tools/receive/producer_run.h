#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "console.h"
#include "options.h"
#include "stopper.h"

namespace mirvo::receive {

// One producer's outcome, kept up to date while it runs, so that a second
// interrupt can report from another thread what the run has so far.
struct ProducerOutcome {
  std::atomic<bool> finished{false};
  std::atomic<bool> passed{false};  // the stream ended normally and, with --verify, checked clean
  std::atomic<std::uint64_t> blocks{0};
  // Arrival of the first and the last block (time since the clock's epoch),
  // kNone before the first.
  static constexpr Clock::rep kNone = -1;
  std::atomic<Clock::rep> first{kNone}, last{kNone};
};

// Drains one producer from the address exchange to the end of its session,
// verifying and writing its blocks as the options say, and reports on
// `console` (each line prefixed with `prefix`), a failure with its cause.
void run_producer(const Options &options, const std::string &host, Console &console,
                  std::size_t slot, const std::string &prefix, Stopper &stopper,
                  ProducerOutcome &outcome);

// "received 120 blocks, 1964640 bytes in 1.200 s, 1.6 MiB/s", for a
// producer whose session a second interrupt cut short.
std::string unfinished_text(const ProducerOutcome &outcome);

}  // namespace mirvo::receive
