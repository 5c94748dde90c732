#include "notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace mirvo::service {

Notifier::Notifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = true;
    // Fed at a third of the limit, so that one late turn does not trip it.
    interval_ = std::clamp(std::chrono::milliseconds(usec / 3000), std::chrono::milliseconds(100),
                           std::chrono::milliseconds(1000));
  }
}

void Notifier::ready() { sd_notify(0, "READY=1"); }

void Notifier::reloading() { sd_notify(0, "RELOADING=1"); }

void Notifier::stopping() { sd_notify(0, "STOPPING=1"); }

void Notifier::status(const std::string &text) { sd_notify(0, ("STATUS=" + text).c_str()); }

void Notifier::alive() {
  if (!watchdog_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + interval_;
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace mirvo::service
