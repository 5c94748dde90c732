#include "stream_watch.h"

#include "jetstream_link.h"

namespace mirvo::jetstream {
namespace {

constexpr auto kLookInterval = std::chrono::seconds(1);
constexpr int64_t kLookWaitMs = 1000;
// Discards this far apart are one episode: a paced producer into a full
// stream gives one pair of lines, not one a second.
constexpr auto kEpisodeQuiet = std::chrono::seconds(10);

}  // namespace

StreamWatch::StreamWatch(natsConnection *connection, std::string stream, bool discard_old)
    : connection_(connection), stream_(std::move(stream)), discard_old_(discard_old) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kLookWaitMs;
  jsCtx *raw = nullptr;
  if (natsConnection_JetStream(&raw, connection_, &options) == NATS_OK) context_.reset(raw);
}

StreamWatch::~StreamWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (episode_ > 0) end_episode();
}

void StreamWatch::start() {
  if (context_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void StreamWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stop_changed_.wait_for(lock, kLookInterval, [&] { return stopping_; })) {
    lock.unlock();
    if (natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED) look();
    lock.lock();
  }
}

void StreamWatch::look() {
  jsStreamInfo *raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&raw, context_.get(), stream_.c_str(), nullptr, &code) != NATS_OK) return;
  StreamInfoHandle info(raw);
  // A publish acknowledgement tells where a message went in, never what
  // left the head, so the stream's own state says it: the messages appended
  // since the last look (its last sequence) less what it grew by (its
  // count). Nothing reads messages away from this stream (limits
  // retention), so what left was discarded by its limits or an operator.
  const std::uint64_t last = info->State.LastSeq, messages = info->State.Msgs;
  const bool comparable =
      seen_ && last >= last_sequence_ && last - last_sequence_ + messages_ >= messages;
  const std::uint64_t gone = comparable ? last - last_sequence_ + messages_ - messages : 0;
  seen_ = true;  // a stream made again starts a new count
  last_sequence_ = last;
  messages_ = messages;
  const auto now = std::chrono::steady_clock::now();
  if (gone == 0) {
    if (episode_ > 0 && now - last_discard_ >= kEpisodeQuiet) end_episode();
    return;
  }
  discarded_ += gone;
  last_discard_ = now;
  if (episode_ == 0)
    log_line("stream " + stream_ +
             (discard_old_ ? " is full and discards its oldest messages (discard = \"old\")"
                           : " lost messages from its head (its max_age, or an operator)") +
             ": " + std::to_string(gone) + " so far; a reader that had not read them misses them");
  episode_ += gone;
}

void StreamWatch::end_episode() {
  log_line("stream " + stream_ + ": " + std::to_string(episode_) +
           " messages discarded in this episode, " + std::to_string(discarded_.load()) +
           " since the service started");
  episode_ = 0;
}

}  // namespace mirvo::jetstream
