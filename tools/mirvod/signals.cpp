#include "signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace mirvo::service {
namespace {

sigset_t service_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_service_signals() {
  const sigset_t set = service_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

Signal wait_for_signal(std::chrono::milliseconds limit) {
  const sigset_t set = service_signals();
  timespec wait{static_cast<time_t>(limit.count() / 1000),
                static_cast<long>(limit.count() % 1000) * 1000000L};
  const int number = sigtimedwait(&set, nullptr, &wait);
  if (number == SIGHUP) return Signal::reload;
  if (number == SIGTERM || number == SIGINT) return Signal::stop;
  return Signal::none;
}

}  // namespace mirvo::service
