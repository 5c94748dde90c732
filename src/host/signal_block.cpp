// Default signal routine: keeps the asynchronous signals that the host's main
// thread handles away from the library's worker threads.
#include <pthread.h>
#include <signal.h>

#include "mirvotransfer.h"

extern "C" void signal_block(void) {
  sigset_t set;
  sigemptyset(&set);
  static constexpr int kKept[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE};
  for (int signal : kKept) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
