#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "outcome.h"

namespace mirvo::rx {

using Clock = std::chrono::steady_clock;

// How long a read or write may wait: `silence_ms` without progress (0: no
// limit), and never past `until`. A wake descriptor that turns readable ends
// a read that has not begun.
struct Wait {
  int silence_ms = 0;
  Clock::time_point until = Clock::time_point::max();
  int wake_fd = -1;
};

// One TCP connection to a producer port; closes its descriptor when it goes.
class Connection {
 public:
  Connection() = default;
  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&other) noexcept;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { close(); }

  // Connects to `to` (from the local address `from` when it is not null),
  // with SO_RCVBUF `receive_buffer` when it is positive. `name` ("host:3001")
  // goes into the failure texts.
  static Outcome open(Connection &out, const sockaddr_in &to, const in_addr *from,
                      int receive_buffer, int timeout_ms, std::string name);

  Outcome send_all(const void *data, std::size_t size, int timeout_ms, const char *what);

  enum class Read {
    done,    // at least `least` bytes are in
    closed,  // the peer closed first
    silent,  // the wait ran out
    woken,   // the wake descriptor turned readable before any byte came
    failed,  // recv or poll failed; `why` tells
  };
  // Reads into dst until `got` (bytes already there) reaches `least`, asking
  // for up to `most` in all: what the peer sent beyond `least` may come too.
  Read read(unsigned char *dst, std::size_t least, std::size_t most, std::size_t &got,
            const Wait &wait, std::string &why);

  // From now on re-arm TCP_QUICKACK after every recv: once this side has
  // sent commands, Linux delays its ACKs as on an interactive connection,
  // and a producer with small socket buffers then waits for them.
  void ack_quickly();

  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &name() const { return name_; }
  // The local IPv4 address, to make a second connection from the same one.
  in_addr local_address() const;

 private:
  int fd_ = -1;
  bool quick_ack_ = false;
  std::string name_;
};

// "1.5 s" for 1500 ms, for failure texts.
std::string seconds_text(int ms);

}  // namespace mirvo::rx

namespace mirvo::rx {

// Exactly `size` bytes, each wait bounded by `timeout_ms`; a close, a
// time-out or an error becomes a failure that names `what`. `closed` words
// a close in place of "<name> closed the connection before sending <what>".
Outcome read_exactly(Connection &connection, unsigned char *dst, std::size_t size, int timeout_ms,
                     const std::string &what, const std::string &closed = {});

}  // namespace mirvo::rx
