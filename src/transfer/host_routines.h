#pragma once

// The two routines the host process defines (see include/mirvotransfer.h).
// They are left undefined in the library and resolved from the host when
// first called: msgDefineMessage(0, 11, level, 0, text) with level 3 for the
// banner and 5 for error reports; signal_block() at the start of every
// worker thread, before any socket work.
#include <pthread.h>
#include <signal.h>

#include "mirvotransfer.h"

namespace mirvo::transfer {

constexpr int kBannerLevel = 3;
constexpr int kErrorLevel = 5;

inline void tell_host(int level, const char *text) { msgDefineMessage(0, 11, level, 0, text); }

// The host's signal_block, then SIGPIPE blocked whatever it left open: a
// socket or a closed standard output must never end the host from a
// library thread. Only the calling thread's mask changes.
inline void block_signals() {
  signal_block();
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace mirvo::transfer
