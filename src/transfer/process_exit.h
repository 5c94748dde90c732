#pragma once

namespace mirvo::transfer {

// Ends the host process with `status`. exit() must not run in two threads
// at once (its handlers would run twice): when several library threads fail
// together, the first ends the process and the others wait for it.
[[noreturn]] void end_process(int status);

}  // namespace mirvo::transfer
