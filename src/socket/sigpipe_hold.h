#pragma once
// Holds SIGPIPE off the calling thread while it prints on the host's behalf:
// the worker threads block signals as they start, the producer's thread need
// not, and a stdout that is a closed pipe must not end the host.

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace mirvo::socket {

class SigpipeHold {
 public:
  explicit SigpipeHold(bool wanted) {
    if (!wanted) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0 && !sigismember(&before_, SIGPIPE);
  }
  SigpipeHold(const SigpipeHold &) = delete;
  SigpipeHold &operator=(const SigpipeHold &) = delete;
  // A SIGPIPE raised meanwhile is taken, not delivered once unblocked.
  ~SigpipeHold() {
    if (!held_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool held_ = false;
};

}  // namespace mirvo::socket
