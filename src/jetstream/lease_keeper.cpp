#include "lease_keeper.h"

#include <algorithm>
#include <cerrno>

#include "jetstream_link.h"
#include "run_numbers.h"

namespace mirvo::jetstream {

LeaseKeeper::LeaseKeeper(LeaseSettings settings, std::vector<std::string> producers,
                         OnChange on_change)
    : settings_(std::move(settings)), producers_(std::move(producers)),
      on_change_(std::move(on_change)) {
  for (const auto &producer : producers_) standings_[producer] = {false, {}, Clock::now()};
  thread_ = std::thread([this] { run(); });
}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  for (auto &[producer, lease] : leases_) lease->give_up(Clock::now());
}

LeaseKeeper::Standing LeaseKeeper::standing(const std::string &producer) const {
  std::lock_guard lock(mutex_);
  const auto found = standings_.find(producer);
  return found == standings_.end() ? Standing{} : found->second;
}

store::Result<std::uint64_t> LeaseKeeper::take_run_number(const std::string &producer,
                                                          std::uint64_t at_least) {
  std::lock_guard lock(mutex_);
  if (!bucket_)
    return store::Status::failure(EAGAIN, "run number of " + producer +
                                              ": the group's bucket cannot be reached yet");
  return jetstream::take_run_number(*bucket_, producer, at_least);
}

void LeaseKeeper::set_run(const std::string &producer, std::uint64_t run) {
  std::lock_guard lock(mutex_);
  if (const auto found = leases_.find(producer); found != leases_.end())
    found->second->set_run(run);
}

void LeaseKeeper::watch(const std::vector<std::string> &producers) {
  std::lock_guard lock(mutex_);
  for (auto it = standings_.begin(); it != standings_.end();) {
    if (std::find(producers.begin(), producers.end(), it->first) != producers.end()) {
      ++it;
      continue;
    }
    if (const auto lease = leases_.find(it->first); lease != leases_.end()) {
      lease->second->give_up(Clock::now());
      leases_.erase(lease);
    }
    it = standings_.erase(it);
  }
  for (const auto &producer : producers) {
    if (standings_.contains(producer)) continue;
    standings_[producer] = {false, {}, Clock::now()};
    if (bucket_) leases_[producer] = std::make_unique<ProducerLease>(*bucket_, producer, settings_);
  }
  producers_ = producers;
}

void LeaseKeeper::run() {
  const auto period = settings_.renew / 4;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!bucket_) {
      auto bucket = LeaseBucket::open(settings_, period);
      if (bucket) {
        bucket_ = std::move(bucket).value();
        for (const auto &producer : producers_)
          leases_[producer] = std::make_unique<ProducerLease>(*bucket_, producer, settings_);
        open_problem_.clear();
      } else if (bucket.error() != open_problem_) {
        open_problem_ = bucket.error();
        log_line(open_problem_ + "; every producer stands by, asking again");
      }
    }
    if (bucket_) {
      std::vector<Event> events = step_all(Clock::now());
      if (on_change_ && !events.empty()) {
        lock.unlock();
        for (const Event &event : events) on_change_(event.producer, event.change, event.standing);
        lock.lock();
      }
    }
    stop_changed_.wait_for(lock, period, [this] { return stopping_; });
  }
}

std::vector<LeaseKeeper::Event> LeaseKeeper::step_all(Clock::time_point now) {
  std::vector<Event> events;
  for (auto &[producer, lease] : leases_) {
    const ProducerLease::Change change = lease->step(now);
    Standing &standing = standings_[producer];
    const bool moved = lease->holder() != standing.holder;
    if (change == ProducerLease::Change::none && !moved) continue;
    if (change == ProducerLease::Change::taken_over) ++takeovers_;
    if (lease->held() != standing.held) standing.since = Clock::now();
    standing.held = lease->held();
    standing.holder = lease->holder();
    events.push_back({producer, change, standing});
  }
  return events;
}

}  // namespace mirvo::jetstream
