// mirvo-consume: reads the runs in a JetStream stream with a durable pull
// consumer, writes and verifies them, and acknowledges what it has written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "block_stamp.h"
#include "message_headers.h"
#include "nats_handles.h"
#include "options.h"
#include "producer_name.h"
#include "run_book.h"
#include "stop_signal.h"

using namespace mirvo::consume;
using mirvo::jetstream::nats_error_text;
namespace js = mirvo::jetstream;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 256;
constexpr int64_t kFetchWaitMs = 500;

void say(const std::string &line) { std::fprintf(stderr, "mirvo-consume: %s\n", line.c_str()); }

const char *header(natsMsg *message, const char *key) {
  const char *value = nullptr;
  return natsMsgHeader_Get(message, key, &value) == NATS_OK ? value : nullptr;
}

std::optional<uint64_t> number_header(natsMsg *message, const char *key) {
  const char *value = header(message, key);
  return value != nullptr ? js::parse_number(value) : std::nullopt;
}

// Takes one message into the book. An error text when it could not be
// written; a malformed message is counted and acknowledged, never retried.
std::optional<std::string> take(RunBook &book, natsMsg *message, bool second_pass = false) {
  const char *subject = natsMsg_GetSubject(message);
  const auto producer = js::producer_of(subject != nullptr ? subject : "");
  const auto run = number_header(message, js::kRunHeader);
  // The producer's name becomes part of a path: only a valid one passes.
  if (!producer || !mirvo::store::is_valid_producer_name(*producer) || !run) {
    book.malformed();
    return std::nullopt;
  }
  if (const char *event = header(message, js::kEventHeader)) {
    if (second_pass) return std::nullopt;
    if (event == js::kRunStart) {
      jsMsgMetaData *meta = nullptr;
      uint64_t sequence = 0;
      if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
        sequence = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      book.start(*producer, *run, sequence);
    } else if (event == js::kRunEnd) {
      const auto blocks = number_header(message, js::kBlocksHeader);
      const char *reason = header(message, js::kEndReasonHeader);
      if (!blocks) {
        book.malformed();
        return std::nullopt;
      }
      book.end(*producer, *run, *blocks, reason != nullptr ? reason : "?");
    } else {
      book.malformed();
    }
    return std::nullopt;
  }
  const auto index = number_header(message, js::kIndexHeader);
  jsMsgMetaData *meta = nullptr;
  // A message fetched by its sequence carries no delivery metadata.
  if (!index ||
      natsMsg_GetDataLength(message) != static_cast<int>(mirvo::tools::kStampedPayloadSize) ||
      (!second_pass && natsMsg_GetMetaData(&meta, message) != NATS_OK)) {
    book.malformed();
    return std::nullopt;
  }
  uint64_t delivered = 1;
  if (meta != nullptr) {
    delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  return book.block({*producer, *run, *index, delivered,
                     reinterpret_cast<const unsigned char *>(natsMsg_GetData(message)),
                     mirvo::tools::kStampedPayloadSize, second_pass});
}

struct Reader {
  js::ConnectionHandle connection;
  js::ContextHandle context;
  js::SubscriptionHandle subscription;
};

std::optional<Reader> open_reader(const Options &options) {
  natsOptions *raw_options = nullptr;
  natsStatus status = natsOptions_Create(&raw_options);
  js::OptionsHandle nats_options(raw_options);
  std::vector<const char *> servers;
  for (const auto &url : options.servers) servers.push_back(url.c_str());
  if (status == NATS_OK)
    status = natsOptions_SetServers(raw_options, servers.data(), static_cast<int>(servers.size()));
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(raw_options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(raw_options, 250);
  if (status == NATS_OK) status = natsOptions_SetPingInterval(raw_options, 1000);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(raw_options, 3);
  Reader reader;
  natsConnection *raw_connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&raw_connection, raw_options);
  reader.connection.reset(raw_connection);
  if (status != NATS_OK) {
    say("cannot connect to " + options.servers.front() +
        (options.servers.size() > 1 ? " or the other servers" : "") + ": " +
        nats_error_text(status));
    return std::nullopt;
  }
  jsCtx *raw_context = nullptr;
  status = natsConnection_JetStream(&raw_context, raw_connection, nullptr);
  reader.context.reset(raw_context);
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = options.stream.c_str();
  sub_options.Config.DeliverPolicy = options.from_start ? js_DeliverAll : js_DeliverNew;
  sub_options.Config.AckPolicy = js_AckExplicit;
  // What a killed reader took comes again after this; the default is 30 s.
  sub_options.Config.AckWait = static_cast<int64_t>(options.ack_wait * 1e9);
  const std::string filter =
      options.producer ? js::subject_of(*options.producer) : js::kStreamSubjects;
  natsSubscription *raw_subscription = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  // A cluster in the middle of an election refuses for a moment.
  for (int attempt = 0; attempt < 20 && status == NATS_OK; ++attempt) {
    status = js_PullSubscribe(&raw_subscription, raw_context, filter.c_str(),
                              options.durable.c_str(), nullptr, &sub_options, &code);
    if (status == NATS_OK || mirvo::tools::stop_requested() || code == JSStreamNotFoundErr) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = NATS_OK;
  }
  reader.subscription.reset(raw_subscription);
  if (raw_subscription == nullptr) {
    say("cannot read stream " + options.stream + " as " + options.durable + ": " +
        nats_error_text(status == NATS_OK ? NATS_ERR : status) +
        (code != 0 ? " (code " + std::to_string(static_cast<int>(code)) + ")" : ""));
    return std::nullopt;
  }
  return reader;
}

// A consumer can pass over stored messages: seen with nats-server 2.9 after
// a stream leader was killed and came back, for durable and new consumers
// alike, while the stream still held the messages. So what is missing is
// asked of the stream itself, message by message from the start of the
// producer's earliest run with a gap, until the gaps are filled or the
// stream's last message was read; nothing is acknowledged.
std::optional<std::string> read_gaps_again(Reader &reader, const std::string &stream,
                                           const std::string &producer, uint64_t from_sequence,
                                           RunBook &book) {
  jsStreamInfo *raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status =
      js_GetStreamInfo(&raw_info, reader.context.get(), stream.c_str(), nullptr, &code);
  js::StreamInfoHandle info(raw_info);
  if (status != NATS_OK) return "cannot read " + producer + " again: " + nats_error_text(status);
  const uint64_t last = info->State.LastSeq;
  const std::string subject_wanted = js::subject_of(producer);
  constexpr int kTries = 10;
  for (uint64_t sequence = std::max<uint64_t>(from_sequence, 1); sequence <= last; ++sequence) {
    if (mirvo::tools::stop_requested()) break;
    if (sequence % 256 == 0 && !book.producers_with_gaps().contains(producer)) break;
    natsMsg *raw = nullptr;
    status = NATS_ERR;
    for (int attempt = 0; attempt < kTries && status != NATS_OK; ++attempt) {
      status = js_GetMsg(&raw, reader.context.get(), stream.c_str(), sequence, nullptr, &code);
      if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) break;  // deleted
      if (status != NATS_OK) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    js::MessageHandle message(raw);
    if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) continue;
    if (status != NATS_OK)
      return "cannot read message " + std::to_string(sequence) +
             " again: " + nats_error_text(status);
    const char *subject = natsMsg_GetSubject(raw);
    if (subject == nullptr || subject_wanted != subject) continue;
    if (auto error = take(book, raw, true)) return error;
  }
  return book.sync();
}

}  // namespace

int main(int argc, char **argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const Options &options = *parsed.options;
  mirvo::tools::install_stop_handlers();

  auto reader = open_reader(options);
  if (!reader) return 1;
  RunBook book(options);
  bool failed = false, trouble_said = false;
  auto last_message = Clock::now();
  const auto idle = std::chrono::duration<double>(options.idle);
  while (!mirvo::tools::stop_requested()) {
    if (options.idle > 0 && Clock::now() - last_message >= idle) break;
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        natsSubscription_Fetch(&list, reader->subscription.get(), kBatch, kFetchWaitMs, &code);
    if (status == NATS_TIMEOUT || (status == NATS_OK && list.Count == 0)) {
      natsMsgList_Destroy(&list);
      continue;
    }
    if (status != NATS_OK) {
      natsMsgList_Destroy(&list);
      if (!std::exchange(trouble_said, true))
        say("cannot fetch: " + nats_error_text(status) + "; trying again");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (std::exchange(trouble_said, false)) say("fetching again");
    last_message = Clock::now();
    // Written and synced first, acknowledged after: a consumer killed in
    // between gets the same messages again and writes them to the same places.
    int taken = 0;
    std::optional<std::string> error;
    for (; taken < list.Count && !error; ++taken) error = take(book, list.Msgs[taken]);
    if (error) --taken;
    if (!error) error = book.sync();
    if (error) {
      say(*error);
      failed = true;
      natsMsgList_Destroy(&list);
      break;
    }
    for (int i = 0; i < taken; ++i)
      if (natsMsg_Ack(list.Msgs[i], nullptr) != NATS_OK && !std::exchange(trouble_said, true))
        say("an acknowledgement did not go out; the message will come again");
    natsMsgList_Destroy(&list);
  }
  for (int pass = 0; pass < 2 && !failed && !mirvo::tools::stop_requested(); ++pass) {
    const auto producers = book.producers_with_gaps();
    for (const auto &[producer, from_sequence] : producers) {
      say(producer + ": blocks of an ended run did not come; reading them again from the stream");
      if (const auto error =
              read_gaps_again(*reader, options.stream, producer, from_sequence, book)) {
        say(*error);
        failed = true;
        break;
      }
    }
    if (producers.empty()) break;
  }
  const bool verified = book.report(options.quiet);
  return failed || !verified ? 1 : 0;
}
