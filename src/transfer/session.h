#pragma once

#include <atomic>

#include "service_listener.h"
#include "session_end.h"

namespace mirvo::transfer {

// The data connection the sender thread serves and what its streaming
// session needs to end: one at a time, so one for the process.
struct Session {
  std::atomic<int> socket{-1};      // the data connection; -1 between connections
  std::atomic<int> buffer_size{0};  // set by CMD_INIT; CMD_READ is refused while 0
  Connection peer;                  // the only peer a bye is taken from; sender thread
  std::atomic<int> exit_loop{0};    // a bye or Close asks to end after the current block
  std::atomic<SessionEnd> ended_by{SessionEnd::none};  // written by the hand-off only
};

}  // namespace mirvo::transfer
