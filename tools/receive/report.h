#pragma once

#include <cstdint>
#include <string>

#include "connection.h"

namespace mirvo::receive {

// The receiver's console: notes, the live progress line (only when standard
// error is a terminal) and errors, all on standard error.
class Report {
 public:
  explicit Report(bool quiet);
  void note(const std::string &line);   // not with --quiet
  void error(const std::string &line);  // always
  void progress(std::uint64_t blocks, double seconds);
  void clear_progress();

 private:
  bool quiet_;
  bool live_;
  bool shown_ = false;
  Clock::time_point next_update_{};
};

// Payload MiB per second, 0 for an empty run.
double mib_per_second(std::uint64_t blocks, double seconds);

}  // namespace mirvo::receive
