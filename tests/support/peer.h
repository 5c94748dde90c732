#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_process.h"

namespace mirvo::test {

using Bytes = std::vector<std::uint8_t>;

// Hex text of bytes, "00 9e 5a", for failure messages.
std::string hex(const Bytes &bytes);

// A 12-byte command: code in byte 3, `tail` in bytes 4-11.
Bytes command(std::uint8_t code, std::uint8_t tail = 0);

// All of `bytes` on descriptor fd (retrying EINTR); false on failure.
bool send_bytes(int fd, const Bytes &bytes);
// Exactly `size` bytes from fd, or nullopt on time-out or end of stream.
std::optional<Bytes> receive_bytes(int fd, std::size_t size, Millis limit = library_limit);

// The scripted server side of a connection to the library: a blocking
// socket with helpers that never wait longer than asked, and say on stderr
// what they waited for when they give up.
class Peer {
 public:
  // Connects to 127.0.0.1:port (or `address`), retrying while nobody
  // listens, for at most `limit`.
  static std::optional<Peer> connect(int port, Millis limit = library_limit,
                                     const char *address = "127.0.0.1",
                                     const char *bind_address = nullptr);
  Peer(Peer &&other) noexcept;
  Peer &operator=(Peer &&other) noexcept;
  ~Peer();

  bool send(const Bytes &bytes);
  // Exactly n bytes, or nullopt on time-out or end of stream.
  std::optional<Bytes> read(std::size_t n, Millis limit = library_limit);
  // True when the library closed the connection (end of stream or reset)
  // within `limit`; bytes arriving meanwhile are dropped into *extra.
  bool closed_by_library(Millis limit = library_limit, Bytes *extra = nullptr);
  // True when nothing at all arrives for `quiet`.
  bool silent_for(Millis quiet);
  // With a tiny receive buffer a server that stops reading stops the
  // library's writes for good; otherwise the kernel, compacting what it holds,
  // reopens the window now and then and a stuck write trickles on.
  void hold_back();
  void let_go();  // a large receive buffer again
  void shutdown_write();
  void reset();  // close with SO_LINGER 0: the library sees a reset
  void close();
  int fd() const { return fd_; }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Runs CMD_INIT then CMD_READ on a fresh data connection to `address` and
// checks the INIT reply; nullopt when any step fails.
std::optional<Peer> start_streaming(Millis limit = library_limit,
                                    const char *address = "127.0.0.1");

// A 24-byte address-service message: `code` in byte 15 (0x10 asks for the
// record, 0x02 confirms it), every other byte `fill`.
Bytes address_message(std::uint8_t code, std::uint8_t fill = 0);

// A whole exchange on port 3000 of `address` (from the local address `from`
// when given): ask, acknowledgement and record, confirm, acknowledgement.
// The 80-byte record, or nullopt when any step failed.
std::optional<Bytes> fetch_address(Millis limit = library_limit, const char *address = "127.0.0.1",
                                   const char *from = nullptr);

// Opens a bye connection, sends one command and reads the 12-byte reply.
std::optional<Bytes> say_bye(std::uint8_t code = 0, Millis limit = library_limit,
                             const char *address = "127.0.0.1");

}  // namespace mirvo::test
