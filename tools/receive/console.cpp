#include "console.h"

#include <unistd.h>

#include <cstdio>

namespace mirvo::receive {

Console::Console(bool quiet, std::size_t producers)
    : quiet_(quiet), live_(!quiet && ::isatty(STDERR_FILENO) == 1), slots_(producers) {}

void Console::line(const std::string &text) {
  std::lock_guard lock(mutex_);
  const bool was_shown = shown_;
  erase_area();
  std::fprintf(stderr, "mirvo-receive: %s\n", text.c_str());
  if (was_shown) draw_area();
}

void Console::progress(std::size_t slot, const std::string &text) {
  if (!live_ || slot >= slots_.size()) return;
  std::lock_guard lock(mutex_);
  slots_[slot] = text;
  // Several producers share one repaint of all their lines, a few a second.
  const auto now = Clock::now();
  if (slots_.size() > 1 && shown_ && now < next_draw_) return;
  next_draw_ = now + std::chrono::milliseconds(250);
  erase_area();
  draw_area();
}

void Console::clear_progress() {
  std::lock_guard lock(mutex_);
  erase_area();
}

// One producer keeps its line under the cursor, as a single progress line
// has always been shown; several get a line each, above the cursor.
void Console::erase_area() {
  if (!shown_) return;
  if (slots_.size() == 1)
    std::fputs("\r\033[K", stderr);
  else
    std::fprintf(stderr, "\033[%zuA\r\033[J", slots_.size());
  shown_ = false;
}

void Console::draw_area() {
  if (slots_.size() == 1) {
    std::fprintf(stderr, "\r%s\033[K", slots_[0].c_str());
  } else {
    for (const auto &text : slots_) std::fprintf(stderr, "\r%s\033[K\n", text.c_str());
  }
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace mirvo::receive
