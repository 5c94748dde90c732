#include "publish_window.h"

#include <algorithm>

namespace mirvo::jetstream {
namespace {

// A rejected publish waits this long before it goes again: a stream without
// a leader answers at once, and sending into that at full rate only adds load.
constexpr std::chrono::milliseconds kRetryPause{250};
// A full stream frees room only when an operator changes it: once a second,
// as on a full disk.
constexpr std::chrono::milliseconds kFullPause{1000};

}  // namespace

PublishWindow::PublishWindow(std::string producer, int max_pending,
                             std::chrono::milliseconds ack_wait)
    : producer_(std::move(producer)), max_pending_(std::max(max_pending, 1)), ack_wait_(ack_wait) {}

bool PublishWindow::wait_for_room(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return blocks_ < max_pending_; });
}

void PublishWindow::add(OutgoingMessage message, bool block) {
  std::lock_guard lock(mutex_);
  const uint64_t order = next_order_++;
  order_of_[message.id] = order;
  entries_.emplace(order, Entry{std::move(message), block, State::queued, false, {}, {}});
  if (block) ++blocks_;
  ++counters_.published;
}

std::vector<PublishWindow::Due> PublishWindow::take_due(Clock::time_point now) {
  std::vector<Due> due;
  std::lock_guard lock(mutex_);
  if (now < resume_at_) return due;
  for (auto &[order, entry] : entries_) {
    // An acknowledgement that never came (a server that died with it, a
    // connection that dropped it) is waited for this long only.
    const bool lost = entry.state == State::in_flight && now - entry.sent > 2 * ack_wait_;
    if (entry.state != State::queued && !lost) continue;
    due.push_back({entry.message, !entry.sent_once});
    if (entry.sent_once) ++counters_.republished;
    entry.sent_once = true;
    entry.state = State::in_flight;
    entry.sent = now;
  }
  return due;
}

void PublishWindow::unsent(const Due &due, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto order = order_of_.find(due.message.id);
  if (order == order_of_.end()) return;
  Entry &entry = entries_.at(order->second);
  entry.state = State::queued;
  if (due.first)
    entry.sent_once = false;
  else if (counters_.republished > 0)
    --counters_.republished;
  resume_at_ = now + kRetryPause;
}

bool PublishWindow::acknowledged(const std::string &id) {
  std::lock_guard lock(mutex_);
  const auto order = order_of_.find(id);
  if (order == order_of_.end()) return false;  // a second answer to a republished message
  const auto entry = entries_.find(order->second);
  if (entry->second.block) --blocks_;
  entries_.erase(entry);
  order_of_.erase(order);
  ++counters_.acknowledged;
  changed_.notify_all();
  refusal_.clear();
  return std::exchange(troubled_, false);
}

bool PublishWindow::rejected(const std::string &id, Clock::time_point now, const std::string &why,
                             bool full) {
  std::lock_guard lock(mutex_);
  const auto order = order_of_.find(id);
  if (order == order_of_.end()) return false;
  Entry &entry = entries_.at(order->second);
  if (entry.state == State::in_flight) entry.state = State::queued;
  entry.refusal = why.empty() ? "refused" : why;
  resume_at_ = std::max(resume_at_, now + (full ? kFullPause : kRetryPause));
  changed_.notify_all();
  refusal_ = why;
  return !std::exchange(troubled_, true);
}

std::string PublishWindow::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::size_t PublishWindow::withdraw_refused(const std::string &prefix,
                                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + limit;
  std::size_t withdrawn = 0;
  for (;;) {
    bool undecided = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry &entry = it->second;
      if (!entry.block || !entry.message.id.starts_with(prefix)) {
        ++it;
        continue;
      }
      // Only a refused block that is not on its way again: an answer to a
      // copy in flight could still store it.
      if (entry.refusal.empty() || entry.state != State::queued) {
        undecided = true;
        ++it;
        continue;
      }
      order_of_.erase(entry.message.id);
      it = entries_.erase(it);
      --blocks_;
      ++withdrawn;
    }
    if (!undecided || Clock::now() >= deadline) break;
    changed_.wait_until(lock, deadline);
  }
  counters_.refused += withdrawn;
  if (withdrawn > 0) changed_.notify_all();
  return withdrawn;
}

void PublishWindow::resend_unanswered() {
  std::lock_guard lock(mutex_);
  for (auto &[order, entry] : entries_)
    if (entry.state == State::in_flight) entry.state = State::queued;
}

std::size_t PublishWindow::left_with(const std::string &prefix) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](auto &e) {
    return e.second.message.id.starts_with(prefix);
  }));
}

std::string PublishWindow::first_block_left_with(const std::string &prefix) const {
  std::lock_guard lock(mutex_);
  for (const auto &[order, entry] : entries_)
    if (entry.block && entry.message.id.starts_with(prefix)) return entry.message.id;
  return {};
}

std::size_t PublishWindow::wait_settled(const std::string &prefix,
                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return left_with(prefix) == 0; });
  return left_with(prefix);
}

PublishCounters PublishWindow::counters() const {
  std::lock_guard lock(mutex_);
  PublishCounters now = counters_;
  now.pending = entries_.size();
  return now;
}

}  // namespace mirvo::jetstream
