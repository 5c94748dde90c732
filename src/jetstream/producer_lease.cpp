#include "producer_lease.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string_view>

namespace mirvo::jetstream {

namespace {

// The text after "<key>=" up to the next space, in a lease's value.
std::string field_of(const std::string &value, std::string_view key) {
  const std::string wanted = std::string(key) + "=";
  std::size_t at = 0;
  while (at < value.size()) {
    const auto end = std::min(value.find(' ', at), value.size());
    if (value.compare(at, wanted.size(), wanted) == 0 && end >= at + wanted.size())
      return value.substr(at + wanted.size(), end - at - wanted.size());
    at = end + 1;
  }
  return {};
}

// The value of a lease its holder gave up.
constexpr const char *kFree = "free";

std::string token_of(const std::string &value) { return field_of(value, "token"); }

// Tells this process's leases from those a restarted service of the same
// name wrote.
std::string new_token() {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

}  // namespace

std::string lease_holder_of(const std::string &value) { return field_of(value, "member"); }

std::chrono::milliseconds lease_release_after(const LeaseSettings &settings) {
  return settings.timeout - std::max(settings.renew, settings.timeout / 4);
}

ProducerLease::ProducerLease(LeaseBucket &bucket, const std::string &producer,
                             const LeaseSettings &settings)
    : bucket_(bucket), key_(lease_key("lease", producer)), member_(settings.member),
      timeout_(settings.timeout), renew_(settings.renew),
      margin_(settings.timeout - lease_release_after(settings)), token_(new_token()) {}

std::string ProducerLease::value() const {
  return "member=" + member_ + " run=" + std::to_string(run_) + " token=" + token_;
}

ProducerLease::Change ProducerLease::step(Clock::time_point now) {
  return held_ ? renew(now) : watch(now);
}

ProducerLease::Change ProducerLease::released() {
  held_ = false;
  seen_ = false;  // a standby's count starts afresh when the cluster answers
  holder_.clear();
  return Change::released;
}

ProducerLease::Change ProducerLease::renew(Clock::time_point now) {
  if (now - renewed_at_ >= timeout_ - margin_) return released();
  if (now - renewed_at_ < renew_) return Change::none;
  const auto sent_at = now;
  const LeaseBucket::Write write = bucket_.update(key_, value(), revision_);
  if (write) {
    revision_ = write.revision;
    renewed_at_ = sent_at;
    trouble_.clear();
    return Change::none;
  }
  // A refused update and an unreachable cluster look alike; what the bucket
  // holds now tells them apart.
  const LeaseBucket::Entry entry = bucket_.get(key_);
  if (entry.state == LeaseBucket::Entry::State::found && entry.revision != revision_) {
    if (token_of(entry.value) == token_) {
      // Our own renewal, whose answer was lost; when it landed is unknown,
      // so the count still runs from the last one answered.
      revision_ = entry.revision;
      return Change::none;
    }
    held_ = false;
    observe(entry, Clock::now());
    return Change::lost;
  }
  trouble_ = write.why.empty() ? entry.why : write.why;
  if (Clock::now() - renewed_at_ >= timeout_ - margin_) return released();
  return Change::none;
}

void ProducerLease::give_up(Clock::time_point now) {
  if (!held_) return;
  held_ = false;
  holder_.clear();
  seen_ = false;
  // Only while the lease is surely ours: past the deadline a standby may
  // hold it already.
  if (now - renewed_at_ < timeout_ - margin_) bucket_.update(key_, kFree, revision_);
}

void ProducerLease::observe(const LeaseBucket::Entry &entry, Clock::time_point now) {
  if (!seen_ || entry.revision != revision_) {
    revision_ = entry.revision;
    seen_at_ = now;
    seen_ = true;
  }
  holder_ = lease_holder_of(entry.value);
}

ProducerLease::Change ProducerLease::watch(Clock::time_point now) {
  const LeaseBucket::Entry entry = bucket_.get(key_);
  LeaseBucket::Write write;
  bool from_holder = false;
  switch (entry.state) {
    case LeaseBucket::Entry::State::unreachable: trouble_ = entry.why; return Change::none;
    case LeaseBucket::Entry::State::absent: write = bucket_.create(key_, value()); break;
    case LeaseBucket::Entry::State::found:
      observe(entry, now);
      // Our own name after a restart is a holder we cannot vouch for: it
      // waits out the timeout like any other.
      from_holder = !holder_.empty();
      if (from_holder && now - seen_at_ < timeout_) return Change::none;
      write = bucket_.update(key_, value(), revision_);
      break;
  }
  trouble_.clear();
  if (!write) return Change::none;  // another member won; seen on the next step
  held_ = true;
  revision_ = write.revision;
  renewed_at_ = now;
  holder_ = member_;
  return from_holder ? Change::taken_over : Change::taken;
}

}  // namespace mirvo::jetstream
