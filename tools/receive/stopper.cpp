#include "stopper.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "producer_link.h"

namespace mirvo::receive {
namespace {

// How often the watch looks at the time limits; a stop reaches a waiting
// receive within this and the library's own 0.2 s.
constexpr long kTickNs = 50'000'000;

}  // namespace

Stopper::Stopper(std::function<void()> on_first_signal,
                 std::function<void(const Undrained &)> on_second_signal)
    : on_first_signal_(std::move(on_first_signal)), on_second_signal_(std::move(on_second_signal)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  thread_ = std::thread([this] { watch(); });
}

Stopper::~Stopper() {
  done_ = true;
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void Stopper::add(ProducerLink &link) {
  const std::lock_guard<std::mutex> hold(mutex_);
  links_.push_back({&link, Clock::time_point::max()});
  if (signalled_) link.stop(ProducerLink::StopReason::signal);
}

void Stopper::remove(ProducerLink &link) {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::erase_if(links_, [&](const Entry &entry) { return entry.link == &link; });
}

void Stopper::stop_at(ProducerLink &link, Clock::time_point when) {
  const std::lock_guard<std::mutex> hold(mutex_);
  for (Entry &entry : links_)
    if (entry.link == &link) entry.when = when;
}

void Stopper::on_signal() {
  if (signalled_.exchange(true)) {
    Undrained undrained;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      for (const Entry &entry : links_)
        undrained.emplace_back(entry.link->host(), entry.link->unread_bytes());
    }
    on_second_signal_(undrained);
    return;
  }
  on_first_signal_();
  const std::lock_guard<std::mutex> hold(mutex_);
  for (Entry &entry : links_) entry.link->stop(ProducerLink::StopReason::signal);
}

void Stopper::watch() {
  const timespec tick{0, kTickNs};
  while (!done_) {
    if (::sigtimedwait(&signals_, nullptr, &tick) > 0) on_signal();
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> hold(mutex_);
    for (Entry &entry : links_) {
      if (now < entry.when) continue;
      entry.link->stop(ProducerLink::StopReason::time_limit);
      entry.when = Clock::time_point::max();
    }
  }
}

}  // namespace mirvo::receive
