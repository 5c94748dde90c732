#pragma once

#include <sys/types.h>

namespace mirvo::test {

// True while this process's thread `tid` (gettid; 0: not started yet) is
// blocked in poll or ppoll, as a receive with nothing to read is.
bool blocked_in_poll(pid_t tid);

}  // namespace mirvo::test
