// mirvo-consume: reads the runs in a JetStream stream with a durable pull
// consumer, writes and verifies them, and acknowledges what it has written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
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

// Takes one message into the book. `sequence`: its place in the stream, for a
// message read by sequence (0: delivered, from its metadata). An error text
// when it could not be written; a malformed message is counted and
// acknowledged, never retried.
std::optional<std::string> take(RunBook &book, natsMsg *message, uint64_t sequence = 0) {
  const bool second_pass = sequence != 0;
  const char *subject = natsMsg_GetSubject(message);
  const auto producer = js::producer_of(subject != nullptr ? subject : "");
  const auto run = number_header(message, js::kRunHeader);
  // The producer's name becomes part of a path: only a valid one passes.
  if (!producer || !mirvo::store::is_valid_producer_name(*producer) || !run) {
    book.malformed();
    return std::nullopt;
  }
  if (!second_pass) {
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
      sequence = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
    if (sequence == 0) {
      book.malformed();
      return std::nullopt;
    }
  }
  if (const char *event = header(message, js::kEventHeader)) {
    if (second_pass) return std::nullopt;
    if (event == js::kRunStart) {
      book.start(*producer, *run, sequence);
    } else if (event == js::kRunEnd) {
      const auto blocks = number_header(message, js::kBlocksHeader);
      const char *reason = header(message, js::kEndReasonHeader);
      if (!blocks) {
        book.malformed();
        return std::nullopt;
      }
      book.end(*producer, *run, *blocks, reason != nullptr ? reason : "?", sequence);
    } else {
      book.malformed();
    }
    return std::nullopt;
  }
  const auto index = number_header(message, js::kIndexHeader);
  if (!index ||
      natsMsg_GetDataLength(message) != static_cast<int>(mirvo::tools::kStampedPayloadSize)) {
    book.malformed();
    return std::nullopt;
  }
  return book.block({*producer, *run, *index, sequence,
                     reinterpret_cast<const unsigned char *>(natsMsg_GetData(message)),
                     mirvo::tools::kStampedPayloadSize, second_pass});
}

struct Reader {
  js::ConnectionHandle connection;
  js::ContextHandle context;
  js::SubscriptionHandle subscription;
  ReadingContext about;
};

const char *start_text(jsDeliverPolicy policy) {
  return policy == js_DeliverAll   ? "at the stream's first message"
         : policy == js_DeliverNew ? "at the next message published"
                                   : "at a place of its own";
}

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
  std::string filter = options.producer ? js::subject_of(*options.producer) : js::kStreamSubjects;
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = options.stream.c_str();
  sub_options.Config.DeliverPolicy = options.from_start ? js_DeliverAll : js_DeliverNew;
  sub_options.Config.AckPolicy = js_AckExplicit;
  // What a killed reader took comes again after this; the default is 30 s.
  sub_options.Config.AckWait = static_cast<int64_t>(options.ack_wait * 1e9);
  jsErrCode code = static_cast<jsErrCode>(0);
  // A durable goes on as it was made, whatever this reading's options say:
  // its place in the stream is the point of it.
  js::ConsumerInfoHandle existing;
  for (int attempt = 0; attempt < 20 && status == NATS_OK; ++attempt) {
    jsConsumerInfo *raw_info = nullptr;
    status = js_GetConsumerInfo(&raw_info, raw_context, options.stream.c_str(),
                                options.durable.c_str(), nullptr, &code);
    existing.reset(raw_info);
    if (status == NATS_OK || code == JSConsumerNotFoundErr || code == JSStreamNotFoundErr ||
        mirvo::tools::stop_requested())
      break;
    // A cluster in the middle of an election refuses for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = NATS_OK;
  }
  if (code == JSStreamNotFoundErr) {
    say("cannot read stream " + options.stream + ": " + nats_error_text(status) + " (code " +
        std::to_string(static_cast<int>(code)) + ")");
    return std::nullopt;
  }
  status = status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr ? NATS_OK : status;
  jsDeliverPolicy policy = sub_options.Config.DeliverPolicy;
  if (existing && existing->Config != nullptr) {
    const jsConsumerConfig &made = *existing->Config;
    policy = made.DeliverPolicy;
    sub_options.Config.DeliverPolicy = made.DeliverPolicy;
    sub_options.Config.AckWait = made.AckWait;
    std::string told = "durable " + options.durable + " goes on where it was (made to start " +
                       start_text(made.DeliverPolicy);
    if (made.FilterSubject != nullptr && made.FilterSubject[0] != '\0' &&
        filter != made.FilterSubject) {
      told += ", reading " + std::string(made.FilterSubject) + " only";
      filter = made.FilterSubject;
    }
    told += ")";
    if (options.from_start != (made.DeliverPolicy == js_DeliverAll) ||
        (options.ack_wait_given && made.AckWait != static_cast<int64_t>(options.ack_wait * 1e9)))
      told += "; --from-start and --ack-wait apply to a new durable only";
    if (!options.quiet) say(told);
  }
  reader.about.durable_made_now = !existing;
  reader.about.durable_from_start = policy == js_DeliverAll;
  natsSubscription *raw_subscription = nullptr;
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

struct StreamBounds {
  uint64_t first = 1, last = 0;
};

std::optional<StreamBounds> stream_bounds(Reader &reader, const std::string &stream,
                                          std::string *error) {
  jsStreamInfo *raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetStreamInfo(&raw_info, reader.context.get(), stream.c_str(), nullptr, &code);
  js::StreamInfoHandle info(raw_info);
  if (status != NATS_OK) {
    *error = "cannot ask stream " + stream + " for its bounds: " + nats_error_text(status);
    return std::nullopt;
  }
  return StreamBounds{std::max<uint64_t>(info->State.FirstSeq, 1), info->State.LastSeq};
}

// The message at `sequence`; empty when the stream no longer holds it. An
// error text when the stream did not answer.
std::optional<std::string> get_message(Reader &reader, const std::string &stream, uint64_t sequence,
                                       js::MessageHandle &message) {
  constexpr int kTries = 10;
  natsStatus status = NATS_ERR;
  jsErrCode code = static_cast<jsErrCode>(0);
  for (int attempt = 0; attempt < kTries && status != NATS_OK; ++attempt) {
    natsMsg *raw = nullptr;
    status = js_GetMsg(&raw, reader.context.get(), stream.c_str(), sequence, nullptr, &code);
    message.reset(raw);
    if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return std::nullopt;  // deleted
    if (status != NATS_OK) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (status != NATS_OK)
    return "cannot read message " + std::to_string(sequence) +
           " of the stream again: " + nats_error_text(status);
  return std::nullopt;
}

// For a run whose start this reading did not see: looks back from the first
// of its messages it got for the start, taking its blocks on the way, until
// the start, an earlier run of the producer, or the stream's first message.
std::optional<std::string> find_start(Reader &reader, const std::string &stream,
                                      const RunToCheck &check, const StreamBounds &bounds,
                                      RunBook &book) {
  const std::string subject_wanted = js::subject_of(check.producer);
  for (uint64_t sequence = check.lowest_sequence; sequence > bounds.first;) {
    --sequence;
    if (mirvo::tools::stop_requested()) return std::nullopt;
    js::MessageHandle message;
    if (auto error = get_message(reader, stream, sequence, message)) return error;
    if (!message) continue;
    const char *subject = natsMsg_GetSubject(message.get());
    if (subject == nullptr || subject_wanted != subject) continue;
    const auto run = number_header(message.get(), js::kRunHeader);
    if (!run) continue;
    if (const char *event = header(message.get(), js::kEventHeader)) {
      if (*run == check.run && event == js::kRunStart) {
        book.start_found(check.producer, check.run, sequence);
        return std::nullopt;
      }
      if (*run < check.run) break;
      continue;
    }
    if (*run == check.run) {
      if (auto error = take(book, message.get(), sequence)) return error;
    }
  }
  book.start_gone(check.producer, check.run);
  return std::nullopt;
}

// A consumer can pass over stored messages: seen with nats-server 2.9 after
// a stream leader was killed and came back, for durable and new consumers
// alike, while the stream still held the messages. So what is missing is
// asked of the stream itself, message by message from the start of the
// producer's earliest run with a gap, until the gaps are filled or the
// stream's last message was read; nothing is acknowledged.
std::optional<std::string> read_gaps_again(Reader &reader, const std::string &stream,
                                           const std::string &producer, uint64_t from_sequence,
                                           const StreamBounds &bounds, RunBook &book) {
  const std::string subject_wanted = js::subject_of(producer);
  const auto still_missing = [&] {
    for (const auto &check : book.runs_to_check())
      if (check.producer == producer) return true;
    return false;
  };
  for (uint64_t sequence = std::max(from_sequence, bounds.first); sequence <= bounds.last;
       ++sequence) {
    if (mirvo::tools::stop_requested()) break;
    if (sequence % 256 == 0 && !still_missing()) break;
    js::MessageHandle message;
    if (auto error = get_message(reader, stream, sequence, message)) return error;
    if (!message) continue;
    const char *subject = natsMsg_GetSubject(message.get());
    if (subject == nullptr || subject_wanted != subject) continue;
    if (auto error = take(book, message.get(), sequence)) return error;
  }
  return book.sync();
}

// Fills what the delivery left out of ended runs from the stream, in at
// most two passes.
// With `unended_without_start` (a durable made now at the stream's first
// message, which should have delivered every start) it also looks for the
// starts of runs not ended yet.
std::optional<std::string> check_with_stream(Reader &reader, const std::string &stream,
                                             const StreamBounds &bounds, bool unended_without_start,
                                             RunBook &book) {
  uint64_t held = book.blocks_held();
  for (int pass = 0; pass < 2 && !mirvo::tools::stop_requested(); ++pass) {
    const auto checks = book.runs_to_check(pass == 0 && unended_without_start);
    if (checks.empty()) break;
    // A pass that found nothing: what is missing is not in the stream.
    if (pass > 0 && book.blocks_held() == held) break;
    held = book.blocks_held();
    std::map<std::string, uint64_t> from;
    for (const auto &check : checks) {
      std::optional<uint64_t> start = check.start_sequence;
      if (!start && pass == 0) {
        if (auto error = find_start(reader, stream, check, bounds, book)) return error;
      }
      const uint64_t at = start.value_or(check.lowest_sequence);
      const auto [place, added] = from.emplace(check.producer, at);
      if (!added) place->second = std::min(place->second, at);
    }
    for (const auto &[producer, sequence] : from) {
      say(producer + ": what did not come of its runs is read from the stream");
      if (auto error = read_gaps_again(reader, stream, producer, sequence, bounds, book))
        return error;
    }
  }
  return std::nullopt;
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
  if (!failed && !mirvo::tools::stop_requested()) {
    const bool whole_stream = reader->about.durable_made_now && reader->about.durable_from_start;
    // What an earlier reading's files hold first: the stream is asked one
    // message at a time.
    std::optional<std::string> trouble = book.count_from_files();
    std::string error;
    const auto bounds = stream_bounds(*reader, options.stream, &error);
    if (bounds) reader->about.stream_first_sequence = bounds->first;
    if (!trouble && bounds)
      trouble = check_with_stream(*reader, options.stream, *bounds, whole_stream, book);
    else if (!trouble && !book.runs_to_check(whole_stream).empty())
      trouble = error;
    if (!trouble && !mirvo::tools::stop_requested()) trouble = book.write_partials();
    if (trouble) {
      say(*trouble);
      failed = true;
    }
  }
  const bool verified = book.report(options.quiet, reader->about);
  return failed || !verified ? 1 : 0;
}
