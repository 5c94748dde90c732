#pragma once

// The server side's own TCP connections to the host under test: blocking
// sockets used through poll, so that no call waits longer than asked.

#include <chrono>
#include <cstddef>
#include <optional>

namespace mirvo::soak {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

enum class ReadResult { ok, end_of_stream, reset, timed_out, failed };

class Link {
 public:
  // Connects to 127.0.0.1:port, retrying while nobody listens, for at most
  // `limit`. A positive `receive_buffer` is set before connecting, so that
  // the window the kernel offers stays that small.
  static std::optional<Link> connect(int port, Millis limit, int receive_buffer = 0);

  Link(Link &&other) noexcept;
  Link &operator=(Link &&other) noexcept;
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link();

  bool send_all(const void *data, std::size_t size, Millis limit);
  // Exactly `size` bytes; *count tells how many arrived, also on failure.
  ReadResult read_exact(void *data, std::size_t size, Millis limit, std::size_t *count = nullptr);
  void close();
  void reset();  // SO_LINGER 0: the host sees a reset, not an orderly end

 private:
  explicit Link(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mirvo::soak
