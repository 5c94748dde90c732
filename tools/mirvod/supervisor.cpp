#include "supervisor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "log.h"
#include "session.h"
#include "time_text.h"

namespace mirvo::service {
namespace {

using namespace std::chrono_literals;

// A run is whole when it ended as a producer or an operator ends one and
// every block received was stored; only a whole run with clean counts is
// "verified".
bool whole(const SessionOutcome &outcome) {
  return (outcome.reason == store::EndReason::end_of_data ||
          outcome.reason == store::EndReason::stopped) &&
         outcome.unstored == 0 && !outcome.files_lost;
}

std::string run_summary(const store::RunRecord &record, const SessionOutcome &outcome,
                        bool verified) {
  const double seconds =
      record.ended_ns ? static_cast<double>(*record.ended_ns - record.started_ns) / 1e9 : 0;
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%llu %s, %llu bytes in %.1f s, %u %s",
                static_cast<unsigned long long>(record.blocks),
                record.blocks == 1 ? "block" : "blocks",
                static_cast<unsigned long long>(record.bytes), seconds, record.files,
                record.files == 1 ? "file" : "files");
  std::string text = "run " + std::to_string(record.run) +
                     " ended: " + std::string(store::to_text(outcome.reason)) + ", " + numbers;
  if (verified) {
    const auto &c = outcome.counts;
    text += std::string(whole(outcome) && c.clean() ? "; verified: " : "; not verified: ") +
            std::to_string(c.lost) + " lost, " + std::to_string(c.duplicated) + " duplicated, " +
            std::to_string(c.reordered) + " reordered, " + std::to_string(c.corrupt) + " corrupt";
  }
  if (!outcome.error.empty()) text += "; " + outcome.error;
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

const char *verify_text(Verify verify) { return verify == Verify::stamps ? "stamps" : "none"; }

// "sample, title": the keys added, removed or given another value.
std::string changed_keys(const store::RunMetadata &from, const store::RunMetadata &to) {
  std::string keys;
  const auto note = [&](const std::string &key) { keys += (keys.empty() ? "" : ", ") + key; };
  for (const auto &[key, value] : from)
    if (const auto found = to.find(key); found == to.end() || found->second != value) note(key);
  for (const auto &[key, value] : to)
    if (!from.contains(key)) note(key);
  return keys;
}

// A run's end is routine only for a whole run without a problem; any other
// end is a warning.
Level run_end_level(const SessionOutcome &outcome, bool verified) {
  return whole(outcome) && outcome.error.empty() && (!verified || outcome.counts.clean())
             ? Level::info
             : Level::warning;
}

}  // namespace

// What a session asks of its supervisor, bound to the supervisor's stop token.
class Supervisor::Host : public SessionHost {
 public:
  Host(Supervisor &supervisor, std::stop_token stop, const char *address)
      : supervisor_(supervisor), stop_(stop), address_(tools::printable(address)),
        address_raw_(address) {}
  // A lease lost ends the session as a stop does.
  bool stopping() const override { return stop_.stop_requested() || !supervisor_.serving(); }
  double timeout() const override {
    std::lock_guard lock(supervisor_.mutex_);
    return supervisor_.config_.timeout;
  }
  store::Result<std::unique_ptr<store::RunWriter>> begin_run(bool stamped) override {
    store::RunMetadata metadata;
    {
      std::lock_guard lock(supervisor_.mutex_);
      metadata = supervisor_.config_.metadata;
    }
    auto writer =
        supervisor_.runs_.begin_run(supervisor_.config_.name, address_raw_, metadata, stamped);
    if (!writer) return writer;
    const std::uint64_t run = writer.value()->record().run;
    {
      std::lock_guard lock(supervisor_.mutex_);
      supervisor_.status_.run = run;
      supervisor_.status_.run_started_ns = writer.value()->record().started_ns;
      supervisor_.status_.run_blocks = 0;
      supervisor_.status_.run_verify = {};
      ++supervisor_.status_.sessions;
    }
    supervisor_.reported_.clear();
    run_ = run;
    supervisor_.note(Level::info,
                     "run " + std::to_string(run) + " started, address \"" + address_ + "\"", run);
    return writer;
  }
  bool pause(std::chrono::milliseconds duration) override {
    return supervisor_.pause(stop_, duration);
  }
  void held(const std::string &error) override {
    supervisor_.note(
        Level::warning,
        "cannot store: " + error + "; holding the producer back, retrying every second", run_);
    supervisor_.enter(ProducerState::held, error);
    supervisor_.count_storage_error();
  }
  void resumed(std::chrono::seconds held_for) override {
    supervisor_.note(Level::notice,
                     "storing again after " + std::to_string(held_for.count()) + " s", run_);
    supervisor_.enter(ProducerState::streaming);
  }
  void stored(std::uint64_t blocks) override {
    std::lock_guard lock(supervisor_.mutex_);
    supervisor_.status_.run_blocks = blocks;
    ++supervisor_.status_.blocks;
    supervisor_.status_.bytes += store::kPayloadSize;
    supervisor_.status_.last_block_ns = utc_now_ns();
  }
  void verified(const VerifyCounts &counts) override {
    std::lock_guard lock(supervisor_.mutex_);
    supervisor_.status_.run_verify = counts;
  }
  void note(Level level, const std::string &text) override { supervisor_.note(level, text, run_); }

 private:
  Supervisor &supervisor_;
  std::stop_token stop_;
  std::string address_;               // as shown in log lines
  std::string address_raw_;           // as the producer sent it, for the run's record
  std::optional<std::uint64_t> run_;  // once the session's run has begun
};

Supervisor::Supervisor(ProducerConfig config, RunSource &runs, StampCarries &carries,
                       const Leases *leases)
    : config_(std::move(config)), runs_(runs), carries_(carries), leases_(leases) {
  if (leases_ != nullptr) {
    status_.lease = leases_->standing(config_.name);
    serving_ = status_.lease->held;
  }
  status_.name = config_.name;
  status_.host = config_.host;
  status_.verified = config_.verify == Verify::stamps;
  status_.since_ns = utc_now_ns();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Supervisor::~Supervisor() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void Supervisor::request_stop() { thread_.request_stop(); }

ProducerConfig Supervisor::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

bool Supervisor::update(const ProducerConfig &wanted) {
  std::vector<std::string> changes;
  {
    std::lock_guard lock(mutex_);
    if (wanted.host != config_.host) {
      changes.push_back("host " + config_.host + " -> " + wanted.host +
                        ", the same host: the session goes on");
      config_.host = wanted.host;
      status_.host = wanted.host;
    }
    if (wanted.timeout != config_.timeout) {
      changes.push_back("timeout " + seconds_text(config_.timeout) + " -> " +
                        seconds_text(wanted.timeout) +
                        ", in force now (a running session included)");
      config_.timeout = wanted.timeout;
    }
    if (wanted.verify != config_.verify) {
      // A run is checked from its first block or not at all, so that its
      // counts speak of the whole run.
      changes.push_back(std::string("verify ") + verify_text(config_.verify) + " -> " +
                        verify_text(wanted.verify) + ", from its next run");
      config_.verify = wanted.verify;
      if (!streaming_) status_.verified = wanted.verify == Verify::stamps;
    }
    if (wanted.metadata != config_.metadata) {
      changes.push_back("metadata " + changed_keys(config_.metadata, wanted.metadata) +
                        " changed, from its next run");
      config_.metadata = wanted.metadata;
    }
  }
  for (const std::string &change : changes) note(Level::notice, change);
  return !changes.empty();
}

ProducerStatus Supervisor::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool Supervisor::serving() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

void Supervisor::lease_changed(LeaseChange change, const LeaseStanding &standing) {
  std::string before;
  bool in_session = false, holder_news = false;
  {
    std::lock_guard lock(mutex_);
    if (leases_ == nullptr) return;
    before = status_.lease ? status_.lease->holder : std::string();
    status_.lease = standing;
    serving_ = standing.held;
    holder_news = !standing.held && !standing.holder.empty() && standing.holder != said_holder_;
    said_holder_ = standing.held ? std::string() : standing.holder;
    in_session = handle_ != nullptr;
    // A wait inside the receiver library (address query, connect) ends at
    // once; a streaming session sees it between receive slices.
    if (!serving_ && handle_ != nullptr && !streaming_) handle_->stop();
  }
  wake_.notify_all();
  const std::string standing_by = in_session ? "ending the session and standing by" : "standing by";
  switch (change) {
    case LeaseChange::taken: note(Level::notice, "lease taken; serving"); break;
    case LeaseChange::taken_over:
      note(Level::notice, "lease taken over from " +
                              (before.empty() ? std::string("a member gone quiet") : before) +
                              "; serving");
      break;
    case LeaseChange::lost:
      note(Level::warning,
           "lease lost to " +
               (standing.holder.empty() ? std::string("another member") : standing.holder) + "; " +
               standing_by);
      break;
    case LeaseChange::released: {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", leases_->release_after_seconds());
      note(Level::warning, std::string("lease not renewed for ") + seconds + " s; " + standing_by);
      break;
    }
    case LeaseChange::none:
      if (holder_news) note(Level::info, "lease held by " + standing.holder + "; standing by");
      break;
  }
}

void Supervisor::stand_by(std::stop_token stop) {
  enter(ProducerState::standby);
  std::unique_lock lock(mutex_);
  // The holder seen before this supervisor began is said once here.
  if (status_.lease && !status_.lease->holder.empty() && said_holder_.empty()) {
    said_holder_ = status_.lease->holder;
    const std::string holder = said_holder_;
    lock.unlock();
    note(Level::info, "lease held by " + holder + "; standing by");
    lock.lock();
  }
  wake_.wait(lock, stop, [this] { return serving_; });
}

void Supervisor::note(Level level, const std::string &text,
                      std::optional<std::uint64_t> run) const {
  log_line(level, config_.name + ": " + text, {config_.name, run});
}

void Supervisor::enter(ProducerState state, std::string error) {
  std::lock_guard lock(mutex_);
  if (status_.state != state) {
    const std::int64_t now = utc_now_ns();
    if (status_.state == ProducerState::held) status_.held_ns += now - status_.since_ns;
    status_.since_ns = now;
  }
  status_.state = state;
  if (!error.empty()) {
    status_.last_error = std::move(error);
    status_.last_error_ns = utc_now_ns();
  }
}

void Supervisor::count_storage_error() {
  std::lock_guard lock(mutex_);
  ++status_.storage_errors;
}

void Supervisor::ended(const SessionOutcome &outcome) {
  std::lock_guard lock(mutex_);
  ++status_.runs_by_reason[store::end_reason_index(outcome.reason)];
  status_.verify += outcome.counts;
  status_.run_verify = {};
}

void Supervisor::publish(tools::ReceiverHandle *handle) {
  std::lock_guard lock(mutex_);
  handle_ = handle;
}

void Supervisor::set_streaming(bool streaming) {
  std::lock_guard lock(mutex_);
  streaming_ = streaming;
}

bool Supervisor::pause(std::stop_token stop, std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, stop, duration, [this] { return !serving_; });
  return !stop.stop_requested() && serving_;
}

void Supervisor::wait_after(std::stop_token stop, const std::string &why, Backoff &backoff) {
  if (why != reported_) {
    note(Level::warning, "waiting: " + why + "; trying again with a back-off of up to 5 s");
    reported_ = why;
  }
  enter(ProducerState::waiting, why);
  pause(stop, backoff.next());
}

void Supervisor::run(std::stop_token stop) {
  // A stop reaches a wait inside the receiver library through the handle.
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard lock(mutex_);
    if (handle_ != nullptr && !streaming_) handle_->stop();
  });
  Backoff backoff;
  while (!stop.stop_requested()) {
    // A standby does not touch the producer: no address query, no bye.
    if (!serving()) {
      stand_by(stop);
      continue;
    }
    enter(ProducerState::connecting);
    const ProducerConfig settings = config();
    tools::ReceiverHandle handle(settings.host, settings.timeout);
    if (!handle) {
      wait_after(stop, handle.open_failure(), backoff);
      continue;
    }
    publish(&handle);
    if (stop.stop_requested() || !serving()) handle.stop();
    serve_session(stop, handle, backoff);
    publish(nullptr);
  }
  enter(ProducerState::stopped);
}

void Supervisor::serve_session(std::stop_token stop, tools::ReceiverHandle &handle,
                               Backoff &backoff) {
  char address[MIRVO_RX_ADDRESS_SIZE] = {};
  int code = mirvo_rx_query_address(handle.get(), address, sizeof address);
  if (code == MIRVO_RX_OK) code = mirvo_rx_connect(handle.get());
  if (code == MIRVO_RX_OK) code = mirvo_rx_start(handle.get());
  if (code != MIRVO_RX_OK) {
    if (!stop.stop_requested() && serving()) wait_after(stop, handle.failure(code), backoff);
    return;
  }

  const auto began = std::chrono::steady_clock::now();
  Host host(*this, stop, address);
  enter(ProducerState::streaming);
  // The session keeps the settings it began with, but for its time-out.
  ProducerConfig settings;
  {
    std::lock_guard lock(mutex_);
    settings = config_;
    status_.verified = settings.verify == Verify::stamps;
    streaming_ = true;
  }
  SessionOutcome outcome = stream_session(handle, settings, host, carries_.get(settings.host));
  set_streaming(false);
  if (!stop.stop_requested() && !serving() && outcome.reason == store::EndReason::stopped)
    outcome.error += (outcome.error.empty() ? "" : "; ") +
                     std::string("ended for the lease: another member of the group serves next");
  const auto lasted = std::chrono::steady_clock::now() - began;
  const std::uint64_t received =
      (outcome.writer ? outcome.writer->record().blocks : 0) + outcome.unstored;
  // An end the service chose (a stop, the lease gone) is no flap.
  const bool on_purpose = stop.stop_requested() || !serving();
  const bool flapped = !on_purpose && flaps_.ended(lasted, received);
  const auto say_flapping = [this] {
    if (const std::string text = flaps_.to_say(); !text.empty()) note(Level::warning, text);
  };
  if (outcome.writer) carries_.put(settings.host, outcome.carry);
  if (!outcome.writer) {
    // No block came: no run. Failures still show, once per episode.
    say_flapping();
    if (on_purpose) {
      if (!outcome.error.empty()) note(Level::warning, "session ended: " + outcome.error);
    } else if (!outcome.error.empty())
      wait_after(stop, outcome.error, backoff);
    else
      pause(stop, backoff.next());
    return;
  }
  store::RunWriter *writer = outcome.writer.get();
  const std::uint64_t run = writer->record().run;
  // Its blocks stay; the row says why the next session waits.
  if (flapped) outcome.error += (outcome.error.empty() ? "" : "; ") + FlapWatch::run_error(lasted);
  const store::Status finished = writer->finish(outcome.reason, outcome.counts, outcome.error);
  // A file found removed or cut as the run ended makes it storage-failed.
  const store::RunRecord &record = writer->record();
  if (record.end_reason && *record.end_reason != outcome.reason) {
    outcome.reason = *record.end_reason;
    outcome.error = record.error;
    outcome.files_lost = true;
  }
  if (outcome.files_lost) count_storage_error();
  ended(outcome);
  if (!finished) {
    count_storage_error();
    note(Level::warning,
         "run " + std::to_string(run) + ": cannot record its end: " + finished.text +
             " (the next start closes it as interrupted)",
         run);
  }
  const bool verified = settings.verify == Verify::stamps;
  note(run_end_level(outcome, verified), run_summary(writer->record(), outcome, verified), run);
  if (!flapped) {
    backoff.reset();
    return;
  }
  say_flapping();
  enter(ProducerState::waiting);
  pause(stop, backoff.next());
}

}  // namespace mirvo::service
