#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace mirvo::receive {

using Clock = std::chrono::steady_clock;

// Standard error, shared by the producers a run drains: whole lines never
// mix, and on a terminal the live progress lines (one per producer) stay
// below the notes. Thread-safe.
class Console {
 public:
  Console(bool quiet, std::size_t producers);
  bool quiet() const { return quiet_; }
  bool live() const { return live_; }

  void line(const std::string &text);  // "mirvo-receive: <text>"
  void progress(std::size_t slot, const std::string &text);
  void clear_progress();

 private:
  void erase_area();  // with mutex_ held
  void draw_area();
  bool quiet_;
  bool live_;
  std::mutex mutex_;
  std::vector<std::string> slots_;
  bool shown_ = false;
  Clock::time_point next_draw_{};
};

}  // namespace mirvo::receive
