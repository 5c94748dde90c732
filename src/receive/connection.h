#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "outcome.h"

namespace mirvo::rx {

using Clock = std::chrono::steady_clock;

// The bound of one call: every wait inside it ends at `until`, however the
// peer paces its bytes. `limit_ms` is the call's time-out, for failure
// texts. A wake descriptor that turns readable ends a read that has not
// begun; a stop descriptor that turns readable ends any wait.
struct Wait {
  int limit_ms = 0;
  Clock::time_point until = Clock::time_point::max();
  int wake_fd = -1;
  int stop_fd = -1;

  // A deadline `timeout_ms` from now (0: none).
  static Wait within(int timeout_ms, int stop_fd = -1);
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
                      int receive_buffer, const Wait &wait, std::string name);

  Outcome send_all(const void *data, std::size_t size, const Wait &wait, const char *what);

  enum class Read {
    done,     // at least `least` bytes are in
    closed,   // the peer closed first
    silent,   // the deadline passed
    woken,    // the wake descriptor turned readable before any byte came
    stopped,  // the stop descriptor turned readable
    failed,   // recv or poll failed; `why` tells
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
  // The peer has closed its side (what it sent before may still be unread).
  bool hung_up() const;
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

// "1.5 s" for 1500 ms, "2.0 s" for 2000, for failure texts.
std::string seconds_text(int ms);

}  // namespace mirvo::rx

namespace mirvo::rx {

// Exactly `size` bytes within `wait`; a close, a time-out, a stop or an
// error becomes a failure that names `what`. `closed` words a close in place
// of "<name> closed the connection before sending <what>".
Outcome read_exactly(Connection &connection, unsigned char *dst, std::size_t size, const Wait &wait,
                     const std::string &what, const std::string &closed = {});

}  // namespace mirvo::rx
