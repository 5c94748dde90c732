#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirvo::receive {

class ProducerLink;

// Ends the waits of a run's producer links: on SIGINT or SIGTERM (taken by a
// thread of its own, as mirvo_rx_stop may not be called from a signal
// handler) every link, and each link at its own time limit. The first signal
// calls `on_first_signal` before it stops the links; a second one calls
// `on_second_signal` with the bytes each link still had unread (by host),
// which is expected to end the program.
//
// Make it before any other thread, so that every thread inherits the
// blocked signals.
class Stopper {
 public:
  using Clock = std::chrono::steady_clock;
  using Undrained = std::vector<std::pair<std::string, std::uint64_t>>;

  Stopper(std::function<void()> on_first_signal,
          std::function<void(const Undrained &)> on_second_signal);
  ~Stopper();
  Stopper(const Stopper &) = delete;
  Stopper &operator=(const Stopper &) = delete;

  // A link stays registered until remove(), which it calls before its
  // handle goes: the stop never races with the close.
  void add(ProducerLink &link);
  void remove(ProducerLink &link);
  // Stops `link` at `when` (a --seconds limit).
  void stop_at(ProducerLink &link, Clock::time_point when);

  bool signalled() const { return signalled_.load(); }

 private:
  struct Entry {
    ProducerLink *link;
    Clock::time_point when;
  };
  void watch();
  void on_signal();

  std::function<void()> on_first_signal_;
  std::function<void(const Undrained &)> on_second_signal_;
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<bool> signalled_{false};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Entry> links_;
  std::thread thread_;
};

}  // namespace mirvo::receive
