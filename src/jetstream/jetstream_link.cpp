#include "jetstream_link.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "message_headers.h"

namespace mirvo::jetstream {
namespace {

using store::Result;
using store::Status;

constexpr auto kSendInterval = std::chrono::milliseconds(50);
constexpr auto kStreamRetry = std::chrono::seconds(1);
// Long enough that a message sent again after a partition or a failover is
// still recognised as one the stream holds.
constexpr int64_t kDuplicateWindowNs = 10LL * 60 * 1000 * 1000 * 1000;
// Dead connections are noticed after about three seconds, not the default minutes.
constexpr int64_t kPingIntervalMs = 1000;
constexpr int kMaxPingsOut = 3;
constexpr int kReconnectWaitMs = 250;
constexpr int kReconnectBufferBytes = 64 << 20;
// A write that cannot go for this long ends the connection, and the client
// reconnects, instead of blocking the link's sending thread.
constexpr int64_t kWriteDeadlineMs = 2000;

// The client library may call back after a link has begun to go; a callback
// touches its link only while the link is listed here.
std::mutex &live_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<const void *> &live_links() {
  static std::set<const void *> links;
  return links;
}

void reply_arrived(natsConnection *, natsSubscription *, natsMsg *reply, void *closure) {
  MessageHandle owned(reply);
  std::lock_guard lock(live_mutex());
  if (live_links().contains(closure)) static_cast<JetStreamLink *>(closure)->on_reply(reply);
}

template <const char *event>
void on_event(natsConnection *, void *closure) {
  std::lock_guard lock(live_mutex());
  if (live_links().contains(closure))
    static_cast<JetStreamLink *>(closure)->on_connection_event(event);
}
constexpr char kDisconnected[] = "disconnected";
constexpr char kReconnected[] = "reconnected";
constexpr char kClosed[] = "closed";
constexpr char kConnected[] = "connected";

void on_error(natsConnection *, natsSubscription *, natsStatus status, void *) {
  log_line(std::string("client error: ") + natsStatus_GetText(status));
}

// The "description" of a refusal {"error":{"code":503,"err_code":10077,
// "description":"maximum bytes exceeded"},...}; empty when there is none.
std::string refusal_reason(std::string_view answer) {
  constexpr std::string_view kKey = "\"description\":\"";
  const auto begin = answer.find(kKey);
  if (begin == std::string_view::npos) return {};
  const auto text = answer.substr(begin + kKey.size());
  return std::string(text.substr(0, std::min<std::size_t>(text.find('"'), 200)));
}

const char *discard_text(bool old) { return old ? "\"old\"" : "\"new\""; }

std::string url_of(natsConnection *connection) {
  char url[256] = "";
  if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK || *url == '\0')
    return "the cluster";
  return url;
}

}  // namespace

void log_line(const std::string &text) {
  std::fprintf(stderr, "%s: JetStream: %s\n", program_invocation_short_name, text.c_str());
}

JetStreamLink::JetStreamLink(JetStreamSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<JetStreamLink>> JetStreamLink::connect(JetStreamSettings settings) {
  if (settings.servers.empty()) return Status::failure(EINVAL, "JetStream: no servers given");
  if (settings.stream.empty()) return Status::failure(EINVAL, "JetStream: no stream name given");
  std::shared_ptr<JetStreamLink> link(new JetStreamLink(std::move(settings)));
  {
    std::lock_guard lock(live_mutex());
    live_links().insert(link.get());
  }
  natsOptions *raw_options = nullptr;
  natsStatus status = natsOptions_Create(&raw_options);
  OptionsHandle options(raw_options);
  std::vector<const char *> servers;
  for (const auto &server : link->settings_.servers) servers.push_back(server.c_str());
  void *self = link.get();
  if (status == NATS_OK)
    status =
        natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size()));
  if (status == NATS_OK) status = natsOptions_SetName(options.get(), "mirvo");
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options.get(), -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options.get(), kReconnectWaitMs);
  if (status == NATS_OK) status = natsOptions_SetPingInterval(options.get(), kPingIntervalMs);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options.get(), kMaxPingsOut);
  if (status == NATS_OK)
    status = natsOptions_SetReconnectBufSize(options.get(), kReconnectBufferBytes);
  if (status == NATS_OK) status = natsOptions_SetWriteDeadline(options.get(), kWriteDeadlineMs);
  if (status == NATS_OK)
    status = natsOptions_SetDisconnectedCB(options.get(), on_event<kDisconnected>, self);
  if (status == NATS_OK)
    status = natsOptions_SetReconnectedCB(options.get(), on_event<kReconnected>, self);
  if (status == NATS_OK) status = natsOptions_SetClosedCB(options.get(), on_event<kClosed>, self);
  if (status == NATS_OK) status = natsOptions_SetErrorHandler(options.get(), on_error, self);
  if (status == NATS_OK)
    status = natsOptions_SetRetryOnFailedConnect(options.get(), true, on_event<kConnected>, self);
  if (status != NATS_OK)
    return Status::failure(EINVAL, "JetStream: client options refused: " + nats_error_text(status));

  natsConnection *raw_connection = nullptr;
  status = natsConnection_Connect(&raw_connection, options.get());
  link->connection_.reset(raw_connection);
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED)
    return Status::failure(ECONNREFUSED, "JetStream: cannot connect: " + nats_error_text(status));
  if (status == NATS_NOT_YET_CONNECTED)
    log_line("no server answers yet; connecting in the background");

  jsCtx *raw_context = nullptr;
  status = natsConnection_JetStream(&raw_context, link->connection_.get(), nullptr);
  link->context_.reset(raw_context);
  natsInbox *inbox = nullptr;
  if (status == NATS_OK) status = natsInbox_Create(&inbox);
  if (status == NATS_OK) {
    link->inbox_ = inbox;
    natsInbox_Destroy(inbox);
    natsSubscription *raw_replies = nullptr;
    status = natsConnection_Subscribe(&raw_replies, link->connection_.get(),
                                      (link->inbox_ + ".>").c_str(), reply_arrived, self);
    link->replies_.reset(raw_replies);
  }
  if (status != NATS_OK)
    return Status::failure(EINVAL,
                           "JetStream: cannot set up publishing: " + nats_error_text(status));
  link->watch_ = std::make_unique<StreamWatch>(link->connection_.get(), link->settings_.stream,
                                               link->settings_.discard_old);
  if (natsConnection_Status(link->connection_.get()) == NATS_CONN_STATUS_CONNECTED)
    link->ensure_stream();
  link->sender_ = std::thread([raw = link.get()] { raw->run_sender(); });
  return link;
}

JetStreamLink::~JetStreamLink() {
  {
    std::lock_guard lock(live_mutex());
    live_links().erase(this);
  }
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (sender_.joinable()) sender_.join();
  watch_.reset();
  replies_.reset();
  context_.reset();
  connection_.reset();
}

std::shared_ptr<PublishWindow> JetStreamLink::window(std::string_view producer) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(producer);
  if (found == windows_.end()) {
    auto made = std::make_shared<PublishWindow>(std::string(producer), settings_.max_pending,
                                                settings_.ack_wait);
    windows_by_number_.emplace(std::to_string(windows_by_number_.size()), made);
    found = windows_.emplace(std::string(producer), made).first;
  }
  return found->second;
}

PublishCounters JetStreamLink::counters(std::string_view producer) const {
  std::lock_guard lock(windows_mutex_);
  const auto found = windows_.find(producer);
  return found == windows_.end() ? PublishCounters{} : found->second->counters();
}

std::size_t JetStreamLink::wait_settled(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<PublishWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto &[name, window] : windows_) windows.push_back(window);
  }
  const auto deadline = Clock::now() + limit;
  std::size_t left = 0;
  for (const auto &window : windows) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    left += window->wait_settled("", std::max(remaining, std::chrono::milliseconds(0)));
  }
  return left;
}

std::string JetStreamLink::state() const {
  switch (natsConnection_Status(connection_.get())) {
    case NATS_CONN_STATUS_CONNECTED: return "connected";
    case NATS_CONN_STATUS_CONNECTING: return "connecting";
    case NATS_CONN_STATUS_RECONNECTING: return "reconnecting";
    case NATS_CONN_STATUS_CLOSED: return "closed";
    default: return "disconnected";
  }
}

void JetStreamLink::wake() {
  {
    std::lock_guard lock(stop_mutex_);
    woken_ = true;
  }
  stop_changed_.notify_all();
}

void JetStreamLink::send_due(PublishWindow &window) {
  // Before the stream exists nothing could store a message.
  if (!stream_ready_ || natsConnection_Status(connection_.get()) != NATS_CONN_STATUS_CONNECTED)
    return;
  std::string number;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto &[key, each] : windows_by_number_)
      if (each.get() == &window) number = key;
  }
  auto due = window.take_due(Clock::now());
  const std::string subject = subject_of(window.producer());
  for (std::size_t i = 0; i < due.size(); ++i) {
    const OutgoingMessage &outgoing = due[i].message;
    const std::string reply = inbox_ + "." + number + "." + outgoing.id;
    natsMsg *raw = nullptr;
    natsStatus status = natsMsg_Create(&raw, subject.c_str(), reply.c_str(),
                                       reinterpret_cast<const char *>(outgoing.payload.data()),
                                       static_cast<int>(outgoing.payload.size()));
    MessageHandle message(raw);
    if (status == NATS_OK) status = natsMsgHeader_Set(raw, kMsgIdHeader, outgoing.id.c_str());
    for (const auto &[key, value] : outgoing.headers)
      if (status == NATS_OK) status = natsMsgHeader_Set(raw, key.c_str(), value.c_str());
    if (status == NATS_OK) status = natsConnection_PublishMsg(connection_.get(), raw);
    if (status != NATS_OK) {
      // What did not leave goes again later, in the same order.
      const auto now = Clock::now();
      for (std::size_t j = i; j < due.size(); ++j) window.unsent(due[j], now);
      break;
    }
  }
}

void JetStreamLink::on_reply(natsMsg *reply) {
  // "<inbox>.<window>.<message id>"
  const std::string_view subject = natsMsg_GetSubject(reply);
  if (!subject.starts_with(inbox_ + ".")) return;
  const std::string_view rest = subject.substr(inbox_.size() + 1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return;
  std::shared_ptr<PublishWindow> target;
  {
    std::lock_guard lock(windows_mutex_);
    const auto found = windows_by_number_.find(rest.substr(0, dot));
    if (found == windows_by_number_.end()) return;
    target = found->second;
  }
  const std::string id(rest.substr(dot + 1));
  // A stored message is answered {"stream":...,"seq":N} (with "duplicate":
  // true for one the stream already holds); a refusal carries "error".
  const int size = natsMsg_GetDataLength(reply);
  const std::string_view answer(natsMsg_GetData(reply) != nullptr ? natsMsg_GetData(reply) : "",
                                size > 0 ? static_cast<std::size_t>(size) : 0);
  const bool stored = !natsMsg_IsNoResponders(reply) &&
                      answer.find("\"seq\"") != std::string_view::npos &&
                      answer.find("\"error\"") == std::string_view::npos;
  if (stored) {
    if (target->acknowledged(id)) log_line(target->producer() + ": the stream acknowledges again");
    return;
  }
  const std::string reason = refusal_reason(answer);
  // "maximum bytes exceeded", "maximum messages exceeded": a stream that
  // refuses new messages at its limits (discard "new").
  const bool full = reason.starts_with("maximum ");
  if (target->rejected(id, Clock::now(), reason, full)) {
    const std::string why = natsMsg_IsNoResponders(reply) ? "no stream answers"
                            : answer.empty()              ? "an empty answer"
                                                          : std::string(answer.substr(0, 200));
    if (full)
      log_line(target->producer() + ": stream " + settings_.stream + " is full (" + reason +
               ") and refuses new messages; sending them again every second until it has room");
    else
      log_line(target->producer() + ": publish not acknowledged (" + why +
               "); sending again until it is");
  }
  wake();
}

void JetStreamLink::on_connection_event(const char *event) {
  const std::string what = event;
  if (what == kReconnected) {
    reconnected_ = true;
    wake();
  }
  if (what == kDisconnected)
    log_line("disconnected; the client reconnects by itself");
  else if (what == kClosed)
    log_line("connection closed");
  else
    log_line(what + " to " + url_of(connection_.get()));
}

std::string JetStreamLink::stream_problem() const {
  std::lock_guard lock(problem_mutex_);
  return stream_ready_ ? std::string() : stream_problem_;
}

void JetStreamLink::stream_unavailable(const std::string &why) {
  {
    std::lock_guard lock(problem_mutex_);
    stream_problem_ = why;
  }
  if (!std::exchange(stream_failure_said_, true))
    log_line("stream " + settings_.stream + " not available yet: " + why +
             "; trying again every second");
}

// An existing stream takes the configured discard policy: a stream left
// dropping its oldest messages while this service needs it to refuse new
// ones would lose blocks without a word.
bool JetStreamLink::stream_as_configured(const jsStreamInfo &info) {
  const jsDiscardPolicy wanted = settings_.discard_old ? js_DiscardOld : js_DiscardNew;
  if (info.Config == nullptr || info.Config->Discard == wanted) return true;
  jsStreamConfig changed = *info.Config;
  changed.Discard = wanted;
  jsStreamInfo *raw_updated = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_UpdateStream(&raw_updated, context_.get(), &changed, nullptr, &code);
  StreamInfoHandle updated(raw_updated);
  const std::string from = discard_text(!settings_.discard_old),
                    to = discard_text(settings_.discard_old);
  if (status == NATS_OK) {
    log_line("stream " + settings_.stream + ": discard policy set from " + from + " to " + to +
             ", as [nats] discard says");
    return true;
  }
  stream_unavailable("its discard policy is " + from + ", the configuration's " + to +
                     ", and it cannot be changed (" + nats_error_text(status) +
                     (code != 0 ? ", code " + std::to_string(static_cast<int>(code)) : "") +
                     "): change the stream's discard policy to " + to +
                     " with the cluster's own tools, or set [nats] discard = " + from +
                     (settings_.discard_old ? "" : " (with local = true)"));
  return false;
}

bool JetStreamLink::ensure_stream() {
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo *raw_info = nullptr;
  natsStatus status =
      js_GetStreamInfo(&raw_info, context_.get(), settings_.stream.c_str(), nullptr, &code);
  StreamInfoHandle info(raw_info);
  bool ready = false;
  if (status == NATS_OK) {
    ready = stream_as_configured(*info);
    if (!ready) return false;
  } else if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char *subjects[] = {kStreamSubjects};
    config.Name = settings_.stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = settings_.replicas;
    config.MaxBytes = settings_.max_bytes > 0 ? settings_.max_bytes : -1;
    config.Discard = settings_.discard_old ? js_DiscardOld : js_DiscardNew;
    config.Duplicates = kDuplicateWindowNs;
    raw_info = nullptr;
    status = js_AddStream(&raw_info, context_.get(), &config, nullptr, &code);
    info.reset(raw_info);
    if (status == NATS_OK) {
      log_line("created stream " + settings_.stream + " (subjects " + kStreamSubjects +
               ", file storage, " + std::to_string(settings_.replicas) + " replicas, discard " +
               discard_text(settings_.discard_old) + ")");
      ready = true;
    }
  }
  if (!ready) {
    stream_unavailable(nats_error_text(status) +
                       (code != 0 ? " (code " + std::to_string(static_cast<int>(code)) + ")" : ""));
    return false;
  }
  stream_ready_ = true;
  if (watch_) watch_->start();
  return true;
}

void JetStreamLink::run_sender() {
  auto next_stream_try = Clock::now();
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    stop_changed_.wait_for(lock, kSendInterval, [&] { return stopping_ || woken_; });
    if (stopping_) break;
    woken_ = false;
    lock.unlock();
    const bool connected = natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED;
    if (connected && !stream_ready_ && Clock::now() >= next_stream_try) {
      ensure_stream();
      next_stream_try = Clock::now() + kStreamRetry;
    }
    std::vector<std::shared_ptr<PublishWindow>> windows;
    {
      std::lock_guard guard(windows_mutex_);
      for (const auto &[name, window] : windows_) windows.push_back(window);
    }
    if (reconnected_.exchange(false)) {
      // Answers to what went out before the drop may never come; the
      // stream's deduplication makes a second copy harmless.
      for (const auto &window : windows) window->resend_unanswered();
    }
    for (const auto &window : windows) send_due(*window);
    lock.lock();
  }
}

}  // namespace mirvo::jetstream
