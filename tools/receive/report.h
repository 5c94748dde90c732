#pragma once

#include <cstdint>
#include <string>

#include "console.h"

namespace mirvo::receive {

// One producer's lines on the console: notes, its live progress line and
// errors, prefixed with "<host>: " when the run drains several producers.
class Report {
 public:
  Report(Console &console, std::size_t slot, std::string prefix);
  void note(const std::string &line);   // not with --quiet
  void error(const std::string &line);  // always
  void progress(std::uint64_t blocks, double seconds);

 private:
  Console &console_;
  std::size_t slot_;
  std::string prefix_;
  Clock::time_point next_update_{};
};

// "2.5 s", for messages.
std::string seconds_text(double seconds);

// Payload MiB per second, 0 for an empty run.
double mib_per_second(std::uint64_t blocks, double seconds);

}  // namespace mirvo::receive
