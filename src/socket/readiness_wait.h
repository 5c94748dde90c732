#pragma once

namespace mirvo::socket {

enum class Direction { readable, writable };
enum class Readiness { ready, expired, stopped };

// Waits until fd is ready in the given direction, for at most `timeout`
// fifths of a second, or until `stop_fd` (when not -1) becomes readable,
// which wins over fd. A failed wait or a negative time-out counts as expired.
// Uses poll, so descriptors of any number work.
Readiness wait_for(int fd, Direction direction, long timeout, int stop_fd);

inline bool wait_ready(int fd, Direction direction, long timeout) {
  return wait_for(fd, direction, timeout, -1) == Readiness::ready;
}

}  // namespace mirvo::socket
