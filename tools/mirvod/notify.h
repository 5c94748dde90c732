#pragma once

#include <chrono>
#include <string>

namespace mirvo::service {

// The service manager's view of the service (sd_notify); nothing happens
// when the service was not started by one.
class Notifier {
 public:
  Notifier();
  void ready();
  void reloading();
  void stopping();
  void status(const std::string &text);
  // Keeps the watchdog fed; call often (at least every watchdog_interval()).
  void alive();
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  std::chrono::milliseconds interval_{1000};
  bool watchdog_ = false;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace mirvo::service
