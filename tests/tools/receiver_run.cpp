#include "receiver_run.h"

#include <signal.h>
#include <unistd.h>

namespace mirvo::test {

ReceiverRun run_receiver(const std::vector<std::string> &args, Millis limit, Millis interrupt_after,
                         Millis again_after, int signal_number) {
  HostProcess process([&] {
    std::vector<char *> argv{const_cast<char *>(MIRVO_RECEIVE_PROGRAM)};
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(MIRVO_RECEIVE_PROGRAM, argv.data());
    return 127;
  });
  if (interrupt_after > 0ms && !process.wait_exit(interrupt_after)) {
    ::kill(process.pid(), signal_number);
    if (again_after > 0ms && !process.wait_exit(again_after)) ::kill(process.pid(), signal_number);
  }
  const auto status = process.wait_exit(limit);
  return {status.value_or(-1), process.out(), process.err()};
}

}  // namespace mirvo::test
