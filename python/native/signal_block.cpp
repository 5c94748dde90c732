// Keeps every asynchronous signal away from the library's worker threads, so
// that the interpreter's main thread receives them: a Ctrl-C then interrupts
// the Python code that waits, not a socket call in a worker.
#include <pthread.h>
#include <signal.h>

#include "mirvotransfer.h"
#include "python_host.h"

extern "C" MIRVO_PY_EXPORT void signal_block(void) {
  sigset_t set;
  sigfillset(&set);
  // Faults are raised by the faulting thread itself and must stay deliverable.
  static constexpr int synchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
  for (int signal : synchronous) sigdelset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
