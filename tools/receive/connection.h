#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mirvo::receive {

using Clock = std::chrono::steady_clock;

// A TCP connection to the producer with a receive buffer. Every wait is
// bounded by the silence time-out; a time-out, a reset or any other socket
// error throws Failure with a one-line description.
class Connection {
 public:
  // Connects to host:port, waiting at most `timeout` seconds for the
  // handshake and retrying refused connections for `wait` seconds.
  static Connection open(const std::string &host, int port, double timeout, double wait);

  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&) = delete;
  ~Connection();

  void send_all(const unsigned char *data, std::size_t size, const std::string &what);

  // From now on acknowledge what arrives at once. Once this side has sent
  // commands, Linux delays its ACKs as on an interactive connection, and a
  // producer with small socket buffers then waits for them. The kernel drops
  // the setting again, so every recv re-arms it.
  void ack_quickly();

  enum class Fill {
    ready,    // at least `size` bytes are buffered
    closed,   // the peer closed first; buffered() tells what arrived
    stopped,  // `until` passed or, if `interruptible`, a stop was requested
  };
  Fill fill(std::size_t size, const std::string &what,
            Clock::time_point until = Clock::time_point::max(), bool interruptible = false);

  const unsigned char *data() const { return buffer_.data() + begin_; }
  std::size_t buffered() const { return end_ - begin_; }
  void consume(std::size_t size) { begin_ += size; }
  const std::string &name() const { return name_; }

 private:
  Connection(int fd, std::string name, double timeout);
  int fd_;
  std::string name_;
  double timeout_seconds_;
  std::chrono::milliseconds timeout_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool quick_ack_ = false;
};

// "2.5 s", for messages.
std::string seconds_text(double seconds);

}  // namespace mirvo::receive
