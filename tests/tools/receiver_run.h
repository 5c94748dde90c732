#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "host_process.h"

namespace mirvo::test {

struct ReceiverRun {
  int status = -1;  // exit status, 128+signal, or -1 when it had to be killed
  std::string out, err;
};

// Runs the mirvo-receive program with `args` and waits for it; with
// `interrupt_after`, sends it `signal_number` (SIGINT) once that much time has
// passed, and with `again_after` a second one that much later.
ReceiverRun run_receiver(const std::vector<std::string> &args, Millis limit = 30s,
                         Millis interrupt_after = 0ms, Millis again_after = 0ms,
                         int signal_number = SIGINT);

}  // namespace mirvo::test
