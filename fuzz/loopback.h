#pragma once

// What the harnesses share: the peer's side of a loopback connection, and a
// way to report a broken expectation so that libFuzzer keeps the input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirvo::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// Prints the reason and aborts: libFuzzer saves the input as a crash.
[[noreturn]] void fail(const char *what);
inline void expect(bool condition, const char *what) {
  if (!condition) fail(what);
}

// Fails showing both byte strings, in hex, unless they are equal.
void expect_bytes(const Bytes &actual, const Bytes &expected, const char *what);

// Threads of this process (entries of /proc/self/task).
int thread_count();

// The library's console output goes to /dev/null: it would cost more than
// the work it describes.
void silence_stdout();

// A connected TCP socket to 127.0.0.1:port, retrying while nobody listens;
// fails the run after `limit`.
int connect_to(int port, Millis limit = Millis(10000));

bool send_all(int fd, const std::uint8_t *data, std::size_t size);
// Reads until the other side closes (or resets) or `limit` passes; false on
// time-out. Bytes read are appended to `into` when it is not null.
bool read_until_closed(int fd, Millis limit, Bytes *into);
void close_with_reset(int fd);

// Takes bytes off the front of the fuzzer's input.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
  std::size_t left() const { return size_ - used_; }
  const std::uint8_t *rest() const { return data_ + used_; }
  void skip(std::size_t n) { used_ += n < left() ? n : left(); }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace mirvo::fuzz
