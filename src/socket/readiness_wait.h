#pragma once

namespace mirvo::socket {

enum class Direction { readable, writable };

// Waits until fd is ready in the given direction, for at most `timeout`
// fifths of a second. False when the wait failed, expired or the time-out is
// negative. Uses poll, so descriptors of any number work.
bool wait_ready(int fd, Direction direction, long timeout);

}  // namespace mirvo::socket
