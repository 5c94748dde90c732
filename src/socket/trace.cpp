#include "trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <stdio_ext.h>

#include "sigpipe_hold.h"

namespace mirvo::socket {

bool trace_enabled() {
  static const bool enabled = [] {
    const char *setting = std::getenv("MIRVO_TRACE");
    return setting == nullptr || std::strcmp(setting, "off") != 0;
  }();
  return enabled;
}

namespace {

// Whether writing `length` more bytes to stdout may call write(2): a line
// buffered or unbuffered stream, a buffer not made yet, or one without room.
bool may_reach_kernel(std::size_t length) {
  if (__flbf(stdout) != 0) return true;
  const std::size_t size = __fbufsize(stdout);
  return size == 0 || __fpending(stdout) + length >= size;
}

}  // namespace

void Trace::put(const char *text, std::size_t length) {
  if (length > sizeof text_ - used_) flush();
  if (length > sizeof text_) length = sizeof text_;
  std::memcpy(text_ + used_, text, length);
  used_ += length;
}

void Trace::line(const char *format, ...) {
  if (!enabled_) return;
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length <= 0) return;
  const auto size = std::min(static_cast<std::size_t>(length), sizeof buffer - 1);
  // Room for a whole dump stays behind every line, so that a line and the
  // dump after it leave in one write even after many chunk lines.
  if (size + kLongestDump > sizeof text_ - used_) flush();
  put(buffer, size);
}

void Trace::dump(const char *bytes, int count) {
  if (!enabled_) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const int shown = count < 64 ? (count > 0 ? count : 0) : 64;
  char buffer[kLongestDump];
  std::size_t at = 0;
  for (int i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    buffer[at++] = ' ';
    buffer[at++] = '0';
    buffer[at++] = 'x';
    buffer[at++] = kHex[byte >> 4];
    buffer[at++] = kHex[byte & 0xf];
    if (i % 8 == 7) buffer[at++] = '\n';
  }
  buffer[at++] = '\n';
  put(buffer, at);
}

void Trace::flush() {
  if (used_ == 0) return;
  // Traces are printed from the host's threads too, where a stdout that is a
  // closed pipe raises SIGPIPE. Holding it costs three system calls, so only
  // a write that may leave stdio's buffer pays it; the stream's lock keeps
  // another thread from filling the buffer between the look and the write.
  flockfile(stdout);
  {
    const SigpipeHold hold(may_reach_kernel(used_));
    std::fwrite(text_, 1, used_, stdout);
  }
  funlockfile(stdout);
  used_ = 0;
}

}  // namespace mirvo::socket
