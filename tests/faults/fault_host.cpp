/*
 * Runs a block producer in a host process and judges from the server side what arrived. In the
 * host, host_body answers step commands. Its Producer posts stamped blocks through
 * MIRVOtransferTxData on one thread, while optional helper threads close sessions or flip verbose.
 * On the test's side, FaultHost sends those commands and decodes the answers, and MessageReader
 * checks the bytes on a data connection and collects stamps into a Session. The stamp ties both
 * sides together: it is also the index of the call's result, so matches_producer can compare
 * results with arrivals. The order is warm_up, go, the scenario, halt, matches_producer, then
 * expect_healthy.
 */
#include "fault_host.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "mirvotransfer.h"
#include "stall_wait.h"
#include "temp_file.h"
#include "wire_protocol.h"

namespace mirvo::test::faults {
namespace {

// Given to MIRVOtransferInit in the host and compared with the served record in serve_one_session.
// The line patterns in race_faults_test.cpp spell it out as well, so change both together.
constexpr const char *address_text = "faults-producer";

// Bytes 0-3 of a payload hold its stamp, the rest one byte that 167 * 2, not
// a multiple of 256, keeps apart in the two buffers used in turn: a buffer
// refilled too early shows. A fill as cheap as memset keeps the producer's
// next post close behind the previous block, where the session-end races are.
std::uint8_t pattern(int stamp) { return static_cast<std::uint8_t>(stamp * 167 + 1); }
// Stamp 196 also has 0xdd as its fill byte (196 * 167 + 1 = 32733, low byte 0xdd), but its first
// four bytes are c4 00 00 00, so a genuine block is not taken for a poisoned one.
constexpr std::uint8_t poison = 0xdd;

// The stamp goes in low byte first, whatever the machine's byte order, and MessageReader::next
// puts it together the same way. Stamp 1000000 (0x0f4240) gives 40 42 0f 00, followed by fill
// bytes of 0xc1.
void stamp_block(char *block, int stamp) {
  const auto word = static_cast<std::uint32_t>(stamp);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<char>((word >> (8 * i)) & 0xff);
  std::memset(block + 4, pattern(stamp), wire::kPayloadSize - 4);
}

// Two producer buffers with 12 bytes of room in front of each block.
class Buffers {
 public:
  // Consecutive stamps alternate between the two buffers, so the block before this one stays
  // untouched while this one is filled. The stamp must not be negative, since it picks the array
  // index.
  char *block(int stamp) { return storage_[stamp % 2].data() + wire::kControlSize; }

 private:
  std::vector<char> storage_[2] = {std::vector<char>(wire::kMessageSize),
                                   std::vector<char>(wire::kMessageSize)};
};

// Both ends of the range can be drawn. The seed fixes the sequence of delays asked for, not the
// moments at which the threads really wake.
void sleep_random(std::mt19937 &random, int max_us) {
  std::this_thread::sleep_for(
      std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(random)));
}

// Host side: the producer thread and its helpers. One thread calls
// MIRVOtransferTxData; blocks are stamped 0, 1, ... in call order and each
// buffer is refilled only after the call after its own returned, which is
// when it is free in overlap mode too.
class Producer {
 public:
  explicit Producer(const ProducerOptions &options) : options_(options) {}
  // A std::thread destroyed while joinable ends the process. stop() may run twice, once for the
  // halt step and once here, because it joins just the threads that are still joinable.
  ~Producer() { stop(); }

  // Good for one run per Producer: assigning to a thread that is still joinable would terminate
  // the process, and stopping_ is not reset after stop().
  void start() {
    if (options_.racing_close) closer_ = std::thread([this] { close_at_random_moments(); });
    if (options_.toggle_verbose) toggler_ = std::thread([this] { toggle_verbose(); });
    streamer_ = std::thread([this] { stream(); });
  }

  void stop() {
    // Without across_sessions the producer ends by itself at its first refusal.
    if (!options_.across_sessions && streamer_.joinable())
      eventually([this] { return ended_.load(); }, 30s);
    // Has to be set before the joins below: the closer's loop has no other way out, and with
    // across_sessions neither has the streamer's.
    stopping_ = true;
    stop_toggling();
    if (closer_.joinable()) closer_.join();
    if (streamer_.joinable()) streamer_.join();
  }

  // Has its own flag, apart from stopping_, so that toggling can end while blocks go on flowing.
  // The toggler turns verbose off as its last act, so after the join that setting is in place.
  void stop_toggling() {
    toggling_ = false;
    if (toggler_.joinable()) toggler_.join();
  }

  int returned() const { return returned_.load(); }

  // True once `count` more calls returned.
  bool wait_calls(int count) {
    // Callers ask for two calls after changing a setting: the first to be counted may have begun
    // before the change, but the second began after it.
    const int target = returned() + count;
    return eventually([&] { return returned() >= target; }, library_limit,
                      std::to_string(count) + " more calls to return");
  }

  // Count, then the results as bits (1: returned 0), 32 to a value.
  ScriptedHost::Values report() const {
    // Must run after stop() has joined the producer thread, as results_ has no lock. Results 0, 0,
    // -1 become {3, 3}: three calls, bits 0 and 1 set. No calls at all give {0}.
    ScriptedHost::Values values{static_cast<int>(results_.size())};
    for (std::size_t at = 0; at < results_.size(); at += 32) {
      std::uint32_t word = 0;
      for (std::size_t i = at; i < results_.size() && i < at + 32; ++i)
        if (results_[i] == 0) word |= 1u << (i - at);
      // A word with bit 31 set turns negative here; FaultHost::halt casts it back to unsigned
      // before testing bits.
      values.push_back(static_cast<int>(word));
    }
    return values;
  }

 private:
  // Fills, posts and records one block per round until told to stop or, without across_sessions,
  // until the first refusal. A refused block is not posted again; the next round uses a new stamp.
  void stream() {
    Buffers buffers;
    for (int stamp = 0; !stopping_; ++stamp) {
      char *block = buffers.block(stamp);
      stamp_block(block, stamp);
      const int result = MIRVOtransferTxData(block, 0, wire::kPayloadSize);
      // Without overlap the buffer is free again, whatever the result: a
      // late send of it would show as a poisoned block.
      if (!options_.overlap) std::memset(block, poison, wire::kPayloadSize);
      // Refusals are recorded too, which keeps results_[stamp] the result of the block with that
      // stamp.
      results_.push_back(result);
      ++returned_;
      if (result == 0) continue;
      if (!options_.across_sessions) break;
      // The status may not read 0 yet right after a refusal, in which case the loop below ends at
      // once; this pause keeps such retries from spinning.
      std::this_thread::sleep_for(1ms);
      while (!stopping_ && MIRVOtransferStatus() == 0) std::this_thread::sleep_for(1ms);
    }
    // Releases stop(), which without across_sessions waits for this flag before it sets stopping_.
    ended_ = true;
  }

  // Every other Close comes within two microseconds of a call's return, as
  // the producer posts its next block: the narrowest moments of the hand-off.
  void close_at_random_moments() {
    std::mt19937 random(options_.seed);
    // Starts with a Close after the random sleep alone, then alternates with one timed to a call's
    // return.
    for (bool near_a_post = false; !stopping_; near_a_post = !near_a_post) {
      sleep_random(random, 10000);
      if (near_a_post) {
        const int seen = returned();
        // Gives up after 20 ms, so a producer that is stalled or between sessions can't hold this
        // thread, and stopping_ is still noticed.
        const auto limit = std::chrono::steady_clock::now() + 20ms;
        while (returned() == seen && std::chrono::steady_clock::now() < limit) {
        }
        // Spins instead of sleeping: the wait is 0 to 2000 ns, and a sleeping thread would usually
        // wake too late to hit it.
        const auto until =
            std::chrono::steady_clock::now() +
            std::chrono::nanoseconds(std::uniform_int_distribution<int>(0, 2000)(random));
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      MIRVOtransferClose();
    }
  }

  // Draws from seed + 1, so its delays do not follow the closer's sequence.
  void toggle_verbose() {
    std::mt19937 random(options_.seed + 1);
    unsigned short flag = 0;
    while (toggling_) {
      flag ^= 1;
      MIRVOtransferSetVerbose(flag);
      sleep_random(random, 500);
    }
    // The loop may end with the flag at 1, so verbose is switched off explicitly before
    // stop_toggling's join returns.
    MIRVOtransferSetVerbose(0);
  }

  ProducerOptions options_;
  std::vector<int> results_;  // producer thread only, until joined
  std::atomic<int> returned_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> toggling_{true};
  std::thread streamer_, closer_, toggler_;
};

// Body of the host process: sets up the library, then answers steps until serve returns, whose
// value is passed on. A failed MIRVOtransferInit gives 10 instead. The step handlers capture these
// locals by reference, so the locals have to outlive serve.
int host_body(const ProducerOptions &options) {
  MIRVOtransferSetVerbose(0);
  if (options.overlap) MIRVOtransferUseOverlap(1);
  if (MIRVOtransferInit(address_text) != 0) return 10;
  Producer producer(options);
  Buffers single;
  // Counts on across sessions. Starting far above the producer's stamps, a single block that
  // strayed into a scenario's session would fail matches_producer's range check, as long as fewer
  // than a million calls were made.
  int single_stamp = single_stamp_base;
  using Values = ScriptedHost::Values;
  const auto named = [](std::string_view name) { return std::string(name); };
  return ScriptedHost::serve({
      {named(Step::wait_session),
       [] {
         return Values{eventually([] { return MIRVOtransferStatus() == 1; }, library_limit,
                                  "a streaming session (MIRVOtransferStatus 1)")};
       }},
      {named(Step::wait_idle),
       [] {
         return Values{eventually([] { return MIRVOtransferStatus() == 0; }, library_limit,
                                  "the session's end (MIRVOtransferStatus 0)")};
       }},
      {named(Step::post_one),
       [&] {
         // The tests use this step before go or after halt, which keeps MIRVOtransferTxData to one
         // calling thread at a time.
         char *block = single.block(single_stamp);
         stamp_block(block, single_stamp);
         const int stamp = single_stamp++;
         const int result = MIRVOtransferTxData(block, 0, wire::kPayloadSize);
         // Finished, also with overlap: the step answers once its block is out.
         MIRVOtransferTxWait();
         return Values{stamp, result};
       }},
      {named(Step::close_session),
       [] {
         MIRVOtransferClose();
         return Values{0};
       }},
      {named(Step::go),
       [&] {
         producer.start();
         return Values{0};
       }},
      {named(Step::progress),
       [&] {
         return Values{producer.returned(), MIRVOtransferStatus(), MIRVOtransferState()};
       }},
      {named(Step::verbose_off),
       [&] {
         // The order matters to the test that reads the output: toggling ends, two calls return,
         // and then the marker is printed, so lines from calls begun under the old setting come
         // before it.
         producer.stop_toggling();
         const bool went_on = producer.wait_calls(2);
         std::printf("%s\n", verbose_off_marker);
         return Values{went_on ? 1 : 0};
       }},
      {named(Step::verbose_on),
       [&] {
         // Printed before the switch, so that verbose lines caused by it fall after the marker.
         std::printf("%s\n", verbose_on_marker);
         MIRVOtransferSetVerbose(1);
         return Values{producer.wait_calls(2) ? 1 : 0};
       }},
      {named(Step::halt),
       [&] {
         // Joins first: report() may read the results only then, and the status appended last is
         // no longer changed by these threads.
         producer.stop();
         Values values = producer.report();
         values.push_back(MIRVOtransferStatus());
         return values;
       }},
  });
}

}  // namespace

// ---- MessageReader ------------------------------------------------------------

bool MessageReader::read_exact(std::uint8_t *into, std::size_t n, Millis limit, bool *closed) {
  std::size_t done = 0;
  // One deadline covers all n bytes, so a peer that trickles data can't stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  *closed = false;
  while (done < n) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    pollfd entry{peer_.fd(), POLLIN, 0};
    // The test for left comes first because poll takes a negative time-out as "wait for ever".
    // With no time left, the result is a time-out even if bytes are already queued.
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) return false;
    const ssize_t got = ::recv(peer_.fd(), into + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is an orderly end of the connection; errors such as a reset are counted as closed too.
    if (got <= 0) {
      *closed = true;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The limit applies to the header and again to the payload, so one call can take up to twice as
// long. After a time-out part-way through a message, the bytes already read are gone and the
// reader no longer stands at a message boundary.
MessageReader::Got MessageReader::next(Millis limit) {
  std::uint8_t message[wire::kMessageSize];
  bool closed = false;
  if (!read_exact(message, wire::kControlSize, limit, &closed))
    return closed ? Got::closed : Got::timeout;
  const Bytes header(message, message + wire::kControlSize);
  // Judged by the first four bytes alone; the other eight header bytes are not checked.
  if (header[0] == wire::kReplyNoread && header[1] == 0 && header[2] == 0 && header[3] == 0) {
    ++session_.end_of_data;
    return Got::end_of_data;
  }
  if (hex(header) != "00 00 00 00 5a 5a 5a 5a 5a 5a 5a 5a") {
    problem_ = "message header " + hex(header);
    return Got::malformed;
  }
  // A block cut short by the end of the connection does not count as received.
  if (!read_exact(message + wire::kControlSize, wire::kPayloadSize, limit, &closed))
    return closed ? Got::closed : Got::timeout;
  const std::uint8_t *payload = message + wire::kControlSize;
  // The top byte is made unsigned before its shift, because a value of 0x80 or more shifted by 24
  // would not fit an int.
  const int stamp = static_cast<int>(payload[0] | payload[1] << 8 | payload[2] << 16 |
                                     static_cast<std::uint32_t>(payload[3]) << 24);
  // Checked before the pattern, so that a late send gets its own message instead of being reported
  // as a strange stamp with a wrong byte.
  if (std::all_of(payload, payload + wire::kPayloadSize,
                  [](std::uint8_t byte) { return byte == poison; })) {
    problem_ = "a block from a buffer whose call had returned: sent late, from a buffer its "
               "producer may reuse";
    return Got::malformed;
  }
  // Starts behind the stamp. If stamp 0's buffer were refilled for stamp 2 during the send, bytes
  // of 0x4f would show up where 0x01 is expected.
  for (int j = 4; j < wire::kPayloadSize; ++j)
    if (payload[j] != pattern(stamp)) {
      problem_ = "block stamped " + std::to_string(stamp) + ": payload byte " + std::to_string(j) +
                 " is " + hex({payload[j]}) + ", expected " + hex({pattern(stamp)});
      return Got::malformed;
    }
  // Reached only by blocks whose bytes all matched. Repeated or disordered stamps are kept as they
  // came, for matches_producer to judge.
  session_.stamps.push_back(stamp);
  return Got::block;
}

// GoogleTest finds this overload when it prints a Got in a failed assertion. The names are indexed
// by enumerator value, so they must follow the order of the enum.
void PrintTo(MessageReader::Got got, std::ostream *out) {
  static constexpr const char *names[] = {"block", "end-of-data", "closed", "time-out",
                                          "malformed"};
  *out << names[static_cast<int>(got)];
}

bool MessageReader::drain(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // Passes on what is left of the overall limit, so a steady flow of blocks can't keep the loop
    // going for ever. The blocks read so far stay in session() whatever the outcome.
    switch (next(left > 0ms ? left : 0ms)) {
      case Got::block:
      case Got::end_of_data: break;
      case Got::closed: return true;
      case Got::timeout:
        problem_ = "the library did not end the connection within " +
                   std::to_string(limit.count()) + " ms";
        return false;
      case Got::malformed: return false;
    }
  }
}

// ---- FaultHost ----------------------------------------------------------------

FaultHost::FaultHost(ProducerOptions options) : host_([options] { return host_body(options); }) {}

void FaultHost::go() { ASSERT_EQ(run(Step::go), 0); }

// Undoes Producer::report: the count, the result words, then the status. The limit has to leave
// room for the host's own wait of up to 30 s in Producer::stop.
std::optional<ProducerView> FaultHost::halt(Millis limit) {
  const auto values = run_all(Step::halt, limit);
  if (!values || values->size() < 2) return std::nullopt;
  const int count = values->front();
  // Rounds up: 32 calls fill one word, 33 need two. An answer whose length does not fit its count
  // is rejected, not partly decoded.
  const auto words = static_cast<std::size_t>((count + 31) / 32);
  if (count < 0 || values->size() != words + 2) return std::nullopt;
  ProducerView view;
  // Starts from "refused" and lets set bits turn entries to 0, so any nonzero result comes out as
  // -1.
  view.results.assign(static_cast<std::size_t>(count), -1);
  for (int i = 0; i < count; ++i)
    if (static_cast<std::uint32_t>((*values)[1 + static_cast<std::size_t>(i / 32)]) &
        (1u << (i % 32)))
      view.results[static_cast<std::size_t>(i)] = 0;
  view.status = values->back();
  return view;
}

std::optional<FaultHost::Progress> FaultHost::progress() {
  const auto values = run_all(Step::progress);
  if (!values || values->size() != 3) return std::nullopt;
  return Progress{(*values)[0], (*values)[1], (*values)[2]};
}

std::optional<int> FaultHost::returned() {
  const auto now = progress();
  if (!now) return std::nullopt;
  return now->returned;
}

bool FaultHost::wait_stalled(Millis quiet, Millis limit) {
  // Qualified because the plain name would find this member function. A sample counts as pending
  // only with status 1 as well, so a producer waiting between sessions is not taken for a stalled
  // one.
  return test::wait_stalled(
      [this]() -> std::optional<StallSample> {
        const auto now = progress();
        if (!now) return std::nullopt;
        return StallSample{now->returned, now->status == 1 && now->pending == 1, false};
      },
      quiet, limit, "test");
}

// ---- Checks -------------------------------------------------------------------

::testing::AssertionResult matches_producer(const ProducerView &view,
                                            const std::vector<Session> &sessions) {
  if (view.status != 0)
    return ::testing::AssertionFailure() << "MIRVOtransferStatus reads " << view.status
                                         << " after the server saw every session end";
  const int calls = static_cast<int>(view.results.size());
  std::vector<bool> received(view.results.size(), false);
  // Carried across sessions, not reset: a later session may not deliver a block older than one
  // already received.
  int previous = -1;
  for (std::size_t s = 0; s < sessions.size(); ++s)
    for (const int stamp : sessions[s].stamps) {
      if (stamp < 0 || stamp >= calls)
        return ::testing::AssertionFailure() << "session " << s << " received block " << stamp
                                             << ", but only " << calls << " calls were made";
      if (view.results[static_cast<std::size_t>(stamp)] != 0)
        return ::testing::AssertionFailure()
               << "session " << s << " received block " << stamp << " whose call returned -1";
      if (stamp <= previous)
        return ::testing::AssertionFailure()
               << "session " << s << " received block " << stamp << " after block " << previous
               << " (out of order or twice)";
      previous = stamp;
      received[static_cast<std::size_t>(stamp)] = true;
    }

  // A block that returned 0 and never arrived must lie between the last block
  // of a session allowed to miss it and the first of the following sessions.
  const std::size_t n = sessions.size();
  // The bounds of the gap around each session: the last block received up to and including it, and
  // the first received after it. With 10 calls and sessions {0,1,2}, {}, {5,6}, they are {2,2,6}
  // and {5,5,10}, so block 3 may be charged to session 0 or 1, and block 7 to session 2.
  std::vector<int> last_up_to(n, -1), first_after(n, calls);
  for (std::size_t s = 0; s < n; ++s) {
    last_up_to[s] = s > 0 ? last_up_to[s - 1] : -1;
    if (!sessions[s].stamps.empty()) last_up_to[s] = sessions[s].stamps.back();
  }
  // Tests before decrementing, so the unsigned index runs from n - 1 down to 0 and the loop is
  // skipped when there are no sessions.
  for (std::size_t s = n; s-- > 0;) {
    first_after[s] = s + 1 < n ? first_after[s + 1] : calls;
    if (s + 1 < n && !sessions[s + 1].stamps.empty())
      first_after[s] = sessions[s + 1].stamps.front();
  }
  std::vector<int> missed(n, 0);
  for (int stamp = 0; stamp < calls; ++stamp) {
    if (view.results[static_cast<std::size_t>(stamp)] != 0 ||
        received[static_cast<std::size_t>(stamp)])
      continue;
    bool placed = false;
    // First fit is enough: blocks missing from one gap suit the same sessions, and no session
    // suits two gaps. A block missing between two blocks of the same session suits none, whatever
    // may_miss allows.
    for (std::size_t s = 0; s < n && !placed; ++s)
      if (last_up_to[s] < stamp && stamp < first_after[s] && missed[s] < sessions[s].may_miss) {
        ++missed[s];
        placed = true;
      }
    if (!placed) {
      auto failure = ::testing::AssertionFailure();
      failure << "block " << stamp
              << " returned 0 but never arrived; the sessions around it received:";
      for (std::size_t s = 0; s < n; ++s) {
        // Limits the message to sessions whose gap comes within 20 stamps of the missing block.
        if (first_after[s] < stamp - 20 || last_up_to[s] > stamp + 20) continue;
        failure << " [session " << s << ": ";
        if (sessions[s].stamps.empty())
          failure << "none";
        else
          failure << sessions[s].stamps.front() << ".." << sessions[s].stamps.back();
        failure << ", may miss "
                << (sessions[s].may_miss == Session::any_number ? -1 : sessions[s].may_miss) << "]";
      }
      return failure;
    }
  }
  return ::testing::AssertionSuccess();
}

// On Linux these directories hold one entry per open descriptor and one per thread.
Counts counts_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries_in(proc + "/fd"), entries_in(proc + "/task")};
}

std::string describe_fds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  std::string text;
  DIR *dir = ::opendir(path.c_str());
  if (dir == nullptr) return "(no " + path + ")";
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // readlink adds no terminating zero; the zeroed array and the size reduced by one supply it. A
    // link that can't be read, perhaps because the descriptor has just been closed, is shown as
    // "?".
    char target[256] = {};
    const ssize_t length =
        ::readlink((path + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    text += std::string(entry->d_name) + " -> " + (length > 0 ? target : "?") + "\n";
  }
  ::closedir(dir);
  return text;
}

// The record is returned only if the exchange also finishes, with a second reply and the library
// closing the connection. Each step gets the full limit, so the whole may take several times as
// long.
std::optional<Bytes> address_exchange(Millis limit, const char *address) {
  auto peer = Peer::connect(wire::kAddressPort, limit, address);
  if (!peer || !peer->send(address_message(0x10))) return std::nullopt;
  if (!peer->read(wire::kAddressMessageSize, limit)) return std::nullopt;
  auto record = peer->read(wire::kAddressSize, limit);
  if (!record || !peer->send(address_message(0x02))) return std::nullopt;
  if (!peer->read(wire::kAddressMessageSize, limit) || !peer->closed_by_library(limit))
    return std::nullopt;
  return record;
}

void serve_one_session(FaultHost &host, const char *address) {
  auto record = address_exchange(library_limit, address);
  ASSERT_TRUE(record) << "the address service did not serve a whole exchange";
  // Compared as a C string, so what follows the first zero byte of the record is not looked at.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record->data())), address_text);
  serve_data_session(host, address);
}

void serve_data_session(FaultHost &host, const char *address) {
  auto peer = start_streaming(library_limit, address);
  ASSERT_TRUE(peer) << "the data port did not start a session";
  // The host must see the session before it posts, since a refusal of the block below counts as a
  // failure.
  ASSERT_EQ(host.run(Step::wait_session), 1);
  const auto posted = host.run_all(Step::post_one);
  ASSERT_TRUE(posted && posted->size() == 2) << "the host did not post";
  const std::optional<int> stamp = posted->front();
  ASSERT_EQ(posted->back(), 0) << "a block of a fresh session was refused";
  MessageReader reader(*peer);
  auto got = reader.next();
  if (got == MessageReader::Got::end_of_data) got = reader.next();
  ASSERT_EQ(got, MessageReader::Got::block) << reader.problem();
  EXPECT_EQ(reader.session().stamps, std::vector<int>{stamp.value_or(-1)});
  // Remembers whether an end-of-data message came before the block, so that the check below
  // demands exactly one more for this Close.
  const int leading = reader.session().end_of_data;
  ASSERT_EQ(host.run(Step::close_session), 0);
  EXPECT_TRUE(reader.drain()) << reader.problem();
  EXPECT_EQ(reader.session().end_of_data, leading + 1)
      << "no end-of-data message after MIRVOtransferClose";
  EXPECT_EQ(host.run(Step::wait_idle), 1);
}

// The session comes first so that descriptors and threads created on first use are part of the
// baseline. A fatal failure in it does not stop this function, so callers check HasFatalFailure
// afterwards.
Counts warm_up(FaultHost &host, const char *address) {
  serve_one_session(host, address);
  // Settled: the same counts five times in a row, 50 ms apart.
  Counts settled = counts_of(host.process().pid());
  int same = 0;
  // Any change restarts the count of equal samples. After 200 rounds, about 10 s, the latest
  // counts are returned even if they never settled.
  for (int i = 0; i < 200 && same < 5; ++i) {
    std::this_thread::sleep_for(50ms);
    const Counts now = counts_of(host.process().pid());
    same = now == settled ? same + 1 : 0;
    settled = now;
  }
  return settled;
}

void expect_healthy(FaultHost &host, const Counts &idle, const char *address) {
  ASSERT_TRUE(host.process().running())
      << "the host died: " << host.process().wait_exit(0ms).value_or(-1) << "\n"
      << host.process().err();
  ASSERT_NO_FATAL_FAILURE(serve_one_session(host, address));
  const pid_t pid = host.process().pid();
  Counts now;
  // Polls because the session's descriptors and threads may take a moment to go. The match is
  // exact, so fewer than at idle fails as well; now lives outside the lambda to give the message
  // the last sample.
  EXPECT_TRUE(eventually(
      [&] {
        now = counts_of(pid);
        return now == idle;
      },
      library_limit))
      << "descriptors " << now.fds << " (idle " << idle.fds << "), threads " << now.threads
      << " (idle " << idle.threads << ")\n"
      << describe_fds(pid);
  EXPECT_EQ(host.quit(), 0) << host.process().err();
}

}  // namespace mirvo::test::faults
