#pragma once

#include <string>
#include <vector>

#include "host_process.h"

namespace mirvo::test {

struct ReceiverRun {
  int status = -1;  // exit status, 128+signal, or -1 when it had to be killed
  std::string out, err;
};

// Runs the mirvo-receive program with `args` and waits for it.
ReceiverRun run_receiver(const std::vector<std::string> &args, Millis limit = 30s);

}  // namespace mirvo::test
