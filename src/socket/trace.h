#pragma once

#include <cstddef>

namespace mirvo::socket {

// False when MIRVO_TRACE was "off" at the first look: read once, when the
// service starts or at the first trace before it, and kept for the process.
bool trace_enabled();

// Builds one trace block in a fixed buffer and writes it to stdout with a
// single call, so traces of different threads never interleave inside a line.
class Trace {
 public:
  Trace() : enabled_(trace_enabled()) {}
  void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // The first min(count, 64) bytes as " 0x%02x", eight to a line, then one
  // more newline.
  void dump(const char *bytes, int count);
  void flush();

 private:
  void put(const char *text, std::size_t length);

  // 64 bytes of " 0x%02x", a newline after every eighth, one more at the end.
  static constexpr std::size_t kLongestDump = 64 * 5 + 8 + 1;
  // Two lines of text plus a full dump.
  char text_[512];
  std::size_t used_ = 0;
  bool enabled_;
};

}  // namespace mirvo::socket
