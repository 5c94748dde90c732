#include "thread_state.h"

#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace mirvo::test {

bool blocked_in_poll(pid_t tid) {
  if (tid == 0) return false;
  // The number of the system call the thread is blocked in, or "running".
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(file >> number) && (number == SYS_poll || number == SYS_ppoll);
}

}  // namespace mirvo::test
