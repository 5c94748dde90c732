/*
 * Plays the server against the host process, session after session, and checks each one from both
 * ends. For a session it gets a data connection that is known to be served, sends the host an
 * Order, starts streaming, reads and checks the blocks, ends the session in the way its kind asks,
 * and compares what arrived with the host's Outcome. Sessions run one at a time and share one
 * prepared connection, one message buffer and one random generator. A broken exchange stops the
 * plan, while wrong contents are recorded as failures and the soak goes on.
 */
#include "soak.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "block_stamp.h"
#include "link.h"
#include "mirvotransfer.h"

namespace mirvo::soak {
namespace {

using namespace std::chrono_literals;

constexpr Millis kConnectLimit = 10s;
constexpr Millis kReplyLimit = 10s;
// The library waits up to 25 s for a data-message write before it gives up.
constexpr Millis kMessageLimit = 40s;
constexpr Millis kAcceptingLimit = 60s;
constexpr Millis kOutcomeLimit = 300s;
// Small like the library's own buffers, so that a disconnect loses few blocks.
constexpr int kDataReceiveBuffer = 16384;
// One missing block puts the later blocks of the session out of step too, so without this cap a
// single loss could fill the report.
constexpr std::size_t kFaultsPerSession = 4;
constexpr std::size_t kFailuresKept = 40;

using Message = std::array<unsigned char, MIRVO_CONTROL_SIZE>;

// The status word is read low byte first: bytes 01 02 00 00 give 513.
std::uint32_t status_of(const unsigned char *message) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= std::uint32_t{message[i]} << (8 * i);
  return word;
}

// The code goes into byte 3 and the tail into bytes 4-11, low byte first: a tail of 258 sets byte
// 4 to 2 and byte 5 to 1. Replies are expected to bring those eight bytes back, which ties a reply
// to its command.
Message command(int code, std::uint64_t tail) {
  Message message{};
  message[3] = static_cast<unsigned char>(code);
  for (int i = 0; i < 8; ++i) message[4 + i] = static_cast<unsigned char>(tail >> (8 * i));
  return message;
}

const char *read_result_name(ReadResult result) {
  switch (result) {
    case ReadResult::ok: return "ok";
    case ReadResult::end_of_stream: return "end of stream";
    case ReadResult::reset: return "reset";
    case ReadResult::timed_out: return "time-out";
    case ReadResult::failed: return "read error";
  }
  return "?";
}

// Reads the raw bytes of the record, over several reads if need be. poll wakes each second so that
// the deadline is looked at while the host is silent. The end of the pipe, when the host is gone,
// gives false at once.
bool read_outcome(int fd, Outcome *outcome) {
  auto *bytes = reinterpret_cast<char *>(outcome);
  std::size_t left = sizeof *outcome;
  const auto deadline = Clock::now() + kOutcomeLimit;
  while (left > 0) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) == 0) {
      if (Clock::now() > deadline) return false;
      continue;
    }
    const ssize_t got = ::read(fd, bytes, left);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    left -= static_cast<std::size_t>(got);
  }
  return true;
}

const char *problem_text(HostProblem problem) {
  switch (problem) {
    case HostProblem::none: return "none";
    case HostProblem::no_session: return "MIRVOtransferStatus never turned 1";
    case HostProblem::session_never_ended: return "the session did not end";
    case HostProblem::refused_early: return "MIRVOtransferTxData returned -1 before the Close";
    case HostProblem::block_still_busy: return "MIRVOtransferState stayed 1 after the session";
  }
  return "?";
}

// What the server side saw of one session's data messages.
struct Stream {
  std::uint64_t first = 0;  // sequence of the first block
  std::uint64_t count = 0;
  bool end_of_data = false;
  // It is also ok when reading stopped because enough blocks had arrived; run_session relies on
  // this to tell whether the stream is still open.
  ReadResult end = ReadResult::ok;  // how the last read ended
  std::vector<std::string> faults;

  void fault(std::string text) {
    if (faults.size() < kFaultsPerSession) faults.push_back(std::move(text));
  }
};

// Holds the state that lasts from one session to the next. The options and the output reader are
// kept by reference, so they must outlive this object.
class ServerSide {
 public:
  ServerSide(const Options &options, pid_t host, int order_fd, int outcome_fd, HostOutput &output)
      : options_(options), host_(host), order_fd_(order_fd), outcome_fd_(outcome_fd),
        output_(output), random_(options.seed) {
    figures_.options = options;
  }

  Figures run();

 private:
  bool prepare_connection(bool sample);
  bool served(Link &link);
  void check_address();
  bool run_session(Kind kind, std::uint64_t count);
  void read_messages(Link &link, Stream &stream, std::optional<std::uint64_t> until);
  void say_bye(std::uint64_t tail);
  void verify(Kind kind, std::uint64_t count, const Stream &stream, const Outcome &outcome);
  void fail(const std::string &text);
  std::uint64_t pick_count();
  bool finished() const;

  const Options &options_;
  const pid_t host_;
  const int order_fd_, outcome_fd_;
  HostOutput &output_;
  // Seeded once and used for the order of kinds, the lengths, the delays, the bye codes and the
  // cuts in mid-message. One more draw anywhere changes the plan that a given seed produces.
  std::mt19937_64 random_;
  Figures figures_;
  // The connection for the next session; empty while a session runs, until the library has closed
  // and a new one is opened early.
  std::optional<Link> data_;
  // True when data_ was opened before the sender thread was known to be back at accept, so it
  // still has to prove that it is served.
  bool opened_early_ = false;
  // Connections the sender thread has taken. Bye connections are not counted, as they go to the
  // bye handler.
  std::uint64_t served_connections_ = 0;
  // Counts the sessions that were verified. While one runs it is that session's number, used in
  // failure texts and command tails.
  std::uint64_t session_ = 0;
  Kind kind_ = Kind::bye;
  std::uint64_t mean_count_ = 1;
  // Room for one header and its payload, reused for each message, so a block must be checked
  // before the next read.
  alignas(64) unsigned char message_[MIRVO_MESSAGE_SIZE] = {};
};

// Each failure is counted and printed, but only the first kFailuresKept texts are kept for the
// report.
void ServerSide::fail(const std::string &text) {
  ++figures_.failure_count;
  std::string line =
      "session " + std::to_string(session_) + " (" + std::string(kind_name(kind_)) + "): " + text;
  if (figures_.failures.size() < kFailuresKept) figures_.failures.push_back(line);
  std::fprintf(stderr, "mirvo-soak: FAIL %s\n", line.c_str());
}

// Two NOOPs: a bye handler answers at most one message, so the second reply
// proves the sender thread took the connection.
bool ServerSide::served(Link &link) {
  for (std::uint64_t round = 0; round < 2; ++round) {
    // Each NOOP has its own tail, so an old reply cannot pass for a new one: session 5 sends 10
    // and then 11.
    const Message noop = command(CMD_NOOP, session_ * 2 + round);
    Message reply{};
    if (!link.send_all(noop.data(), noop.size(), kReplyLimit) ||
        link.read_exact(reply.data(), reply.size(), kReplyLimit) != ReadResult::ok)
      return false;
    if (status_of(reply.data()) != REPLY_OK ||
        !std::equal(reply.begin() + 4, reply.end(), noop.begin() + 4)) {
      fail("NOOP reply is not REPLY_OK with the command's bytes 4-11");
      return false;
    }
  }
  return true;
}

// A data connection the sender thread serves, for the next session. One
// opened as soon as the library closed the previous connection may have
// reached that session's bye handler instead: that is a finding, and the
// soak goes on with a connection opened once the sender is back at accept.
bool ServerSide::prepare_connection(bool sample) {
  // A connection opened early is tested first. If it fails, it is dropped and the branch below
  // opens another.
  if (data_ && opened_early_ && !served(*data_)) {
    fail("a data connection opened right after the library closed the previous one was not served");
    data_.reset();
  }
  if (!data_ || !opened_early_) {
    // The sender prints its line before each connection it takes, so after 3 served connections
    // the fourth line shows that it is waiting again.
    if (!output_.wait_until_accepting(served_connections_ + 1, kAcceptingLimit)) {
      fail("the sender thread did not return to waiting for a connection");
      return false;
    }
    data_ = Link::connect(MIRVO_DATA_PORT, kConnectLimit, kDataReceiveBuffer);
    if (!data_ || !served(*data_)) {
      fail("the data port did not serve a new connection");
      return false;
    }
  }
  opened_early_ = false;
  ++served_connections_;
  // Samples are taken with a served data connection open and no session running, so the descriptor
  // and thread counts can be compared with each other.
  if (sample) {
    const auto now = sample_resources(host_);
    if (!now) {
      fail("cannot read /proc of the host process");
      return false;
    }
    figures_.rss_kb.add(now->rss_kb);
    figures_.descriptors.add(now->descriptors);
    figures_.threads.add(now->threads);
  }
  return true;
}

// Asks for the address record, confirms it, and expects the service to close. A failure is
// recorded, but the session still runs.
void ServerSide::check_address() {
  auto link = Link::connect(MIRVO_ADDRESS_PORT, kConnectLimit);
  if (!link) return fail("cannot connect to the address service");
  std::array<unsigned char, MIRVO_ADDRESS_MESSAGE_SIZE> ask{}, ack{};
  std::array<unsigned char, MIRVO_ADDRESS_SIZE> record{}, expected{};
  // Copies the terminating zero too and leaves the rest of the record zero, so the padding is
  // compared as well.
  std::memcpy(expected.data(), kAddressText, sizeof kAddressText);
  const auto good_ack = [&] {
    std::array<unsigned char, MIRVO_ADDRESS_MESSAGE_SIZE> wanted{};
    wanted[0] = 0x01, wanted[1] = 0x9E, wanted[2] = 0xC6, wanted[3] = 0xE2;
    return ack == wanted;
  };
  ask[15] = 0x10;
  bool good = link->send_all(ask.data(), ask.size(), kReplyLimit) &&
              link->read_exact(ack.data(), ack.size(), kReplyLimit) == ReadResult::ok &&
              good_ack() &&
              link->read_exact(record.data(), record.size(), kReplyLimit) == ReadResult::ok &&
              record == expected;
  ask[15] = 0x02;
  // The second acknowledgement is read into the same buffer, which good_ack looks at by reference.
  good = good && link->send_all(ask.data(), ask.size(), kReplyLimit) &&
         link->read_exact(ack.data(), ack.size(), kReplyLimit) == ReadResult::ok && good_ack();
  unsigned char extra = 0;
  // Anything but an orderly close fails here: another byte, a reset or no close within the limit.
  if (!good || link->read_exact(&extra, 1, kReplyLimit) != ReadResult::end_of_stream)
    fail("the address exchange on port 3000 went wrong");
}

// Reads whole messages until the count in stream reaches `until`, or until the stream ends when
// there is no `until`. The count carries over from an earlier call on the same stream, so a bye
// session can read on after its bye.
void ServerSide::read_messages(Link &link, Stream &stream, std::optional<std::uint64_t> until) {
  while (!until || stream.count < *until) {
    std::size_t got = 0;
    stream.end = link.read_exact(message_, MIRVO_CONTROL_SIZE, kMessageLimit, &got);
    if (stream.end != ReadResult::ok) {
      // A stream that ends or is reset exactly between two messages is no fault here; verify
      // decides whether the kind of session allows it. Ending inside a header is always a fault.
      if (got != 0 || stream.end == ReadResult::timed_out || stream.end == ReadResult::failed)
        stream.fault(std::string(read_result_name(stream.end)) + " after " + std::to_string(got) +
                     " bytes of a message header");
      return;
    }
    if (stream.end_of_data) stream.fault("a message after the end-of-data message");
    const std::uint32_t status = status_of(message_);
    // This message is a header alone. It is not counted as a block, and reading goes on so that
    // the close after it, or a message that should not follow, is seen.
    if (status == REPLY_NOREAD) {
      stream.end_of_data = true;
      if (!std::all_of(message_ + 4, message_ + MIRVO_CONTROL_SIZE,
                       [](unsigned char b) { return b == 0; }))
        stream.fault("end-of-data message of MIRVOtransferClose without zeros in bytes 4-11");
      continue;
    }
    // After an unknown header the start of the next message cannot be found, so reading stops.
    if (status != REPLY_OK || !std::all_of(message_ + 4, message_ + MIRVO_CONTROL_SIZE,
                                           [](unsigned char b) { return b == 0x5A; })) {
      stream.fault("a data message header that is not REPLY_OK and eight 0x5A bytes");
      stream.end = ReadResult::failed;
      return;
    }
    stream.end =
        link.read_exact(message_ + MIRVO_CONTROL_SIZE, MIRVO_PAYLOAD_SIZE, kMessageLimit, &got);
    if (stream.end != ReadResult::ok) {
      stream.fault(std::string(read_result_name(stream.end)) + " after " + std::to_string(got) +
                   " bytes of a data message's payload");
      return;
    }
    const auto check = tools::check_block(message_ + MIRVO_CONTROL_SIZE);
    if (!check.intact) {
      stream.fault("a damaged block (checksum mismatch) after " + std::to_string(stream.count) +
                   " blocks");
    } else if (stream.count == 0) {
      // The first block sets the numbering, and verify compares it with the number the host
      // reports. Later blocks must follow without a gap: with first 100 and 3 blocks counted, 103
      // is due.
      stream.first = check.sequence;
    } else if (check.sequence != stream.first + stream.count) {
      stream.fault("block " + std::to_string(check.sequence) + " where " +
                   std::to_string(stream.first + stream.count) + " was due");
    }
    ++stream.count;
  }
}

// Opens a second connection to the data port while the session's own is still open. The command
// code is drawn at random because any of them has to end the session and be answered with REPLY_OK
// and its own tail.
void ServerSide::say_bye(std::uint64_t tail) {
  static constexpr int codes[] = {CMD_NOOP, CMD_INIT, CMD_READ, CMD_EXIT, 0x7F};
  const Message bye = command(codes[random_() % std::size(codes)], tail);
  Message reply{};
  auto link = Link::connect(MIRVO_DATA_PORT, kConnectLimit);
  if (!link || !link->send_all(bye.data(), bye.size(), kReplyLimit) ||
      link->read_exact(reply.data(), reply.size(), kReplyLimit) != ReadResult::ok)
    return fail("no reply on the bye connection");
  if (status_of(reply.data()) != REPLY_OK ||
      !std::equal(reply.begin() + 4, reply.end(), bye.begin() + 4))
    fail("the bye reply is not REPLY_OK with the command's bytes 4-11");
}

// Compares the server's view with the host's. The two kinds ended by the server's socket may lose
// blocks in flight and return early; for the others each acknowledged block has to arrive.
void ServerSide::verify(Kind kind, std::uint64_t count, const Stream &stream,
                        const Outcome &outcome) {
  for (const auto &text : stream.faults) fail(text);
  // Without a block there is no first number to compare.
  if (stream.count > 0 && stream.first != outcome.first_sequence)
    fail("the first block is " + std::to_string(stream.first) + ", the session's first was " +
         std::to_string(outcome.first_sequence));
  const std::string figures = std::to_string(stream.count) + " blocks arrived, " +
                              std::to_string(outcome.acknowledged) + " acknowledged, " +
                              std::to_string(outcome.refused) + " refused" +
                              (stream.end_of_data ? ", then the end-of-data message" : "");
  auto &kind_figures = figures_.kinds[static_cast<std::size_t>(kind)];
  ++kind_figures.sessions;
  kind_figures.blocks_received += stream.count;
  kind_figures.blocks_acknowledged += outcome.acknowledged;
  kind_figures.end_of_data_messages += stream.end_of_data ? 1 : 0;

  if (ended_by_server_socket(kind)) {
    // The server reads exactly the count it chose before it leaves, so a smaller number means that
    // the stream broke earlier.
    if (stream.count != count)
      fail("the server read " + std::to_string(stream.count) + " of " + std::to_string(count));
    // Blocks accepted but not read are the loss: 53 acknowledged and 50 read is 3 lost. Fewer
    // acknowledged than read is tested first, since the unsigned subtraction would wrap round.
    if (outcome.acknowledged < stream.count || outcome.acknowledged - stream.count > kLossBound)
      fail(figures + ": more lost than the blocks in flight");
    if (outcome.refused != 1)
      fail(figures + ": the producer must be refused once the session ended");
    if (stream.end_of_data) fail("an end-of-data message though nobody closed");
    const std::uint64_t lost =
        outcome.acknowledged >= stream.count ? outcome.acknowledged - stream.count : 0;
    kind_figures.blocks_lost += lost;
    kind_figures.most_lost = std::max(kind_figures.most_lost, lost);
    return;
  }
  if (stream.count != outcome.acknowledged)
    fail(figures + ": every acknowledged block must arrive, no other");
  // The library has to end these sessions itself with an orderly close, not a reset or silence.
  if (stream.end != ReadResult::end_of_stream)
    fail(std::string("the library ended the connection with a ") + read_result_name(stream.end));
  switch (kind) {
    case Kind::bye:
      // The producer keeps sending until the bye takes effect, so more than count blocks may
      // arrive; then exactly one call is refused.
      if (stream.count < count || outcome.refused != 1)
        fail(figures + " after a bye at " + std::to_string(count));
      if (stream.end_of_data) fail("an end-of-data message in a session ended by bye");
      break;
    case Kind::close:
      // The producer itself calls Close after count blocks, so the number is exact and no call is
      // refused.
      if (outcome.acknowledged != count || outcome.refused != 0)
        fail(figures + " with the Close after " + std::to_string(count));
      if (!stream.end_of_data)
        fail("no end-of-data message after MIRVOtransferClose between blocks");
      break;
    case Kind::close_racing:
      // The other thread closes at some moment after count blocks, so more may be accepted before
      // one call is refused. An end-of-data message is accepted but not required.
      if (outcome.acknowledged < count || outcome.refused != 1)
        fail(figures + " with the Close after " + std::to_string(count));
      break;
    default: break;
  }
}

// Returns false when the exchange with the library or the host broke down and a further session
// would make no sense. Failures found by verify still give true.
bool ServerSide::run_session(Kind kind, std::uint64_t count) {
  kind_ = kind;
  // The first session is not sampled, so the baseline of the growth checks is a host that has
  // already run one session.
  if (!prepare_connection(session_ > 0)) return false;
  check_address();

  Order order;
  order.kind = kind;
  order.close_after = count;
  order.close_delay_ns = static_cast<std::uint32_t>(random_() % 20000);
  // The host has to know the kind and the count before streaming starts, so the order goes out
  // before CMD_INIT.
  if (::write(order_fd_, &order, sizeof order) != static_cast<ssize_t>(sizeof order)) {
    fail("the host process does not take orders");
    return false;
  }

  // Moving out leaves the optional filled with an empty Link, so it is also reset;
  // prepare_connection takes a filled one as a connection ready to use.
  Link link = std::move(*data_);
  data_.reset();
  const Message init = command(CMD_INIT, session_), read = command(CMD_READ, session_);
  Message reply{};
  // CMD_INIT is answered, but after CMD_READ the next bytes are already the stream, so no reply is
  // read for it.
  if (!link.send_all(init.data(), init.size(), kReplyLimit) ||
      link.read_exact(reply.data(), reply.size(), kReplyLimit) != ReadResult::ok ||
      status_of(reply.data()) != REPLY_OK ||
      !link.send_all(read.data(), read.size(), kReplyLimit)) {
    fail("CMD_INIT and CMD_READ did not start streaming");
    return false;
  }

  Stream stream;
  switch (kind) {
    case Kind::bye:
      read_messages(link, stream, count);
      // The bye is sent only if the wanted blocks arrived. A count of 0 reads nothing and sends
      // the bye at once. The second call then reads what was still on its way, up to the close.
      if (stream.end == ReadResult::ok) {
        say_bye(session_);
        read_messages(link, stream, std::nullopt);
      }
      break;
    case Kind::close:
    case Kind::close_racing: read_messages(link, stream, std::nullopt); break;
    case Kind::disconnect:
    case Kind::reset: {
      read_messages(link, stream, count);
      // Half of them leave in the middle of the next message.
      if (random_() % 2 == 0) {
        // At least one byte and at most one less than a message, so the cut never falls on a
        // message boundary. The result does not matter, as the connection is given up next.
        const std::size_t part = 1 + random_() % (MIRVO_MESSAGE_SIZE - 1);
        link.read_exact(message_, part, kMessageLimit);
      }
      if (kind == Kind::reset)
        link.reset();
      else
        link.close();
      break;
    }
  }
  // A server may connect again as soon as the library has closed.
  if (!ended_by_server_socket(kind) && stream.end == ReadResult::end_of_stream) {
    // Whether the sender serves it is tested at the start of the next session. If connecting
    // fails, that session waits for the sender and opens its own.
    data_ = Link::connect(MIRVO_DATA_PORT, kConnectLimit, kDataReceiveBuffer);
    opened_early_ = data_.has_value();
  }

  Outcome outcome;
  // Read after the connection has ended, because the host reports only once it has seen the end of
  // the session.
  if (!read_outcome(outcome_fd_, &outcome)) {
    fail("no outcome from the host process");
    return false;
  }
  if (outcome.problem != HostProblem::none) {
    fail(std::string("host: ") + problem_text(outcome.problem));
    return false;
  }
  verify(kind, count, stream, outcome);
  // Raised after verify, so that the failures found there carry this session's number.
  ++session_;
  return true;
}

std::uint64_t ServerSide::pick_count() {
  // One session in eight ends almost at once, even before the first block.
  if (random_() % 8 == 0) return random_() % 4;
  // Evenly spread around the mean: a mean of 5000 gives 2500 to 7500. The lower limit of 1 leaves
  // sessions without a block to the short case above.
  const std::uint64_t low = std::max<std::uint64_t>(1, mean_count_ / 2);
  return low + random_() % (mean_count_ + 1);
}

// Both goals must be met: enough sessions of each kind and enough blocks in all.
bool ServerSide::finished() const {
  for (const auto &kind : figures_.kinds)
    if (kind.sessions < options_.sessions_per_kind) return false;
  return figures_.blocks_received() >= options_.blocks;
}

Figures ServerSide::run() {
  const auto start = Clock::now();
  // Spreads the blocks over the least number of sessions: 1000000 blocks over 5 kinds of 40
  // sessions is 5000 each. It is at least 1, because it is a divisor below.
  mean_count_ =
      std::max<std::uint64_t>(1, options_.blocks / (kAllKinds.size() * options_.sessions_per_kind));
  // Bounds the run when sessions bring too few blocks: with the same numbers 800 + 400 + 100 =
  // 1300 sessions.
  const std::uint64_t session_cap =
      4 * kAllKinds.size() * options_.sessions_per_kind + 2 * options_.blocks / mean_count_ + 100;
  std::uint64_t next_progress = options_.blocks / 10;
  bool going = true;
  while (going && !finished() && session_ < session_cap) {
    // Each round holds all kinds once in a new order, so their numbers stay even while what
    // follows what varies.
    auto round = kAllKinds;
    std::shuffle(round.begin(), round.end(), random_);
    for (const Kind kind : round) {
      if (finished()) break;
      if (!run_session(kind, pick_count())) {
        going = false;
        break;
      }
      // With fewer than 10 blocks asked for the step is 0, and no progress is printed.
      if (figures_.blocks_received() >= next_progress && next_progress > 0) {
        std::printf("mirvo-soak: %llu blocks in %llu sessions, %.1f s\n",
                    static_cast<unsigned long long>(figures_.blocks_received()),
                    static_cast<unsigned long long>(session_),
                    std::chrono::duration<double>(Clock::now() - start).count());
        std::fflush(stdout);
        next_progress += options_.blocks / 10;
      }
    }
  }
  // Reached with goals unmet only through the cap; a broken session has already recorded its own
  // failure.
  if (going && !finished()) fail("the session plan ran out before enough blocks arrived");

  // The last sample, then CMD_EXIT ends the sender thread.
  if (going && prepare_connection(true)) {
    const Message exit = command(CMD_EXIT, session_);
    Message reply{};
    if (!data_->send_all(exit.data(), exit.size(), kReplyLimit) ||
        data_->read_exact(reply.data(), reply.size(), kReplyLimit) != ReadResult::ok ||
        status_of(reply.data()) != REPLY_OK)
      fail("CMD_EXIT was not answered with REPLY_OK");
    data_.reset();
  }
  figures_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Shown in the report only; unlike a fatal line below, failed writes do not fail the soak.
  figures_.failed_writes = output_.failed_writes();
  if (output_.fatal_lines() > 0) fail("the host printed a fatal error");
  return figures_;
}

}  // namespace

std::uint64_t Figures::sessions() const {
  std::uint64_t total = 0;
  for (const auto &kind : kinds) total += kind.sessions;
  return total;
}

std::uint64_t Figures::blocks_received() const {
  std::uint64_t total = 0;
  for (const auto &kind : kinds) total += kind.blocks_received;
  return total;
}

bool Figures::resources_flat() const {
  // At least one sample is needed, so a run that ended before sampling cannot count as flat.
  // Memory is left out where kRssChecked is false, but descriptors and threads are still tested.
  return rss_kb.count > 0 && (!kRssChecked || rss_kb.growth() <= kRssGrowthKb) &&
         descriptors.growth() <= kDescriptorGrowth && threads.growth() <= kThreadGrowth;
}

bool Figures::passed() const { return failure_count == 0 && resources_flat(); }

Figures run_soak(const Options &options, pid_t host, int order_fd, int outcome_fd,
                 HostOutput &output) {
  return ServerSide(options, host, order_fd, outcome_fd, output).run();
}

}  // namespace mirvo::soak
