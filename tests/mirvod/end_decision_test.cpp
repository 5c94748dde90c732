// How a session ends, below the process: the decision on its own, and whole
// sessions against a library producer with a scripted supervisor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "end_decision.h"
#include "library_producer.h"
#include "session.h"

namespace mirvo::service {

// What a failing case prints.
void PrintTo(Turn turn, std::ostream *out) {
  // Indexed by the enumerator's value, so the names must stand in the order of Turn. A new Turn
  // needs its name in the same place, or the index runs wrong or past the end.
  constexpr const char *kNames[] = {"stop_asked",  "stopped_held", "gone_held", "files_lost",
                                    "end_of_data", "closed",       "silent",    "failed"};
  *out << kNames[static_cast<int>(turn)];
}

void PrintTo(const EndDecision &decision, std::ostream *out) {
  // Both tables here follow the order of their enums too, Step and then Note. An empty reason
  // prints as "kept", since the decision then leaves the reason given earlier in place.
  constexpr const char *kSteps[] = {"go on", "request a bye", "end", "end with a bye"};
  constexpr const char *kNotes[] = {"none", "the turn's error", "the turn's error if first",
                                    "held back", "silent"};
  *out << "{" << kSteps[static_cast<int>(decision.step)] << ", reason "
       << (decision.reason ? store::to_text(*decision.reason) : "kept") << ", note "
       << kNotes[static_cast<int>(decision.note)] << "}";
}

namespace {

using namespace std::chrono_literals;
using store::EndReason;

// The session as each case finds it: streaming, nothing held, 0.5 s into a
// 2 s time-out.
SessionState streaming() {
  // Each case changes only the fields it is about, so a change to these values reaches the whole
  // table. The silence of 0.5 s must stay below the time-out of 2 s, or
  // SilentWithinTheTimeoutGoesOn no longer tests what it says.
  return {.bye_sent = false,
          .connection_open = true,
          .stopping = false,
          .held_lately = false,
          .silent_for = 500ms,
          .timeout = 2};
}

// An expected value of {} is the default decision, which the cases use where the session simply
// goes on. A reason of std::nullopt beside an ending step means that the reason sent with the bye
// stands.
struct DecisionCase {
  const char *name;
  Turn turn;
  SessionState state;
  EndDecision expected;
};

// The state is taken by value, so the change touches only this case's copy. The lambdas capture
// nothing, which lets them convert to a plain function pointer.
SessionState with(SessionState state, void (*change)(SessionState &)) {
  change(state);
  return state;
}

const DecisionCase kDecisions[] = {
    {"SilentPastTheTimeoutEndsAsTimeout",
     Turn::silent,
     with(streaming(), [](SessionState &s) { s.silent_for = 2100ms; }),
     {Step::request_bye, EndReason::timeout, Note::silent}},
    {"SilentForExactlyTheTimeoutEndsAsTimeout",
     Turn::silent,
     with(streaming(), [](SessionState &s) { s.silent_for = 2s; }),
     {Step::request_bye, EndReason::timeout, Note::silent}},
    {"SilentWithinTheTimeoutGoesOn", Turn::silent, streaming(), {}},
    // The time-out a reload set for the running session, not the one it began with.
    {"SilentPastAShortenedTimeoutEndsAsTimeout",
     Turn::silent,
     with(streaming(), [](SessionState &s) { s.timeout = 0.25; }),
     {Step::request_bye, EndReason::timeout, Note::silent}},
    {"SilentAfterTheByeEndsUnderTheByesReason",
     Turn::silent,
     with(streaming(), [](SessionState &s) { s.bye_sent = true; }),
     {Step::end_with_bye, std::nullopt, Note::turn_if_first}},
    {"StopAskedSendsTheByeAsStopped",
     Turn::stop_asked,
     with(streaming(), [](SessionState &s) { s.stopping = true; }),
     {Step::request_bye, EndReason::stopped, Note::none}},
    {"StopAskedAfterTheByeKeepsItsReason",
     Turn::stop_asked,
     with(streaming(),
          [](SessionState &s) {
            // Stopping stays true on later turns, so without the bye_sent check each of them would
            // ask for another bye.
            s.stopping = true;
            s.bye_sent = true;
          }),
     {}},
    {"EndOfDataSendsTheBye",
     Turn::end_of_data,
     streaming(),
     {Step::request_bye, EndReason::end_of_data, Note::none}},
    {"EndOfDataAfterTheByeWaitsForTheClose",
     Turn::end_of_data,
     with(streaming(), [](SessionState &s) { s.bye_sent = true; }),
     {}},
    {"ClosedByTheProducerEndsAsClosed",
     Turn::closed,
     streaming(),
     {Step::end, EndReason::closed, Note::none}},
    {"ClosedAfterTheByeEndsUnderTheByesReason",
     Turn::closed,
     with(streaming(),
          [](SessionState &s) {
            // Differs from the next case only in connection_open: with the connection gone there
            // is nothing to say goodbye on, so the step is end and not end_with_bye.
            s.bye_sent = true;
            s.connection_open = false;
          }),
     {Step::end, std::nullopt, Note::none}},
    // A stop that came while the producer was closing leaves the bye to do.
    {"ClosedAfterTheByeWithTheConnectionOpenSaysBye",
     Turn::closed,
     with(streaming(), [](SessionState &s) { s.bye_sent = true; }),
     {Step::end_with_bye, std::nullopt, Note::none}},
    {"ClosedWhileLatelyHeldIsTheStoragesFailure",
     Turn::closed,
     with(streaming(), [](SessionState &s) { s.held_lately = true; }),
     {Step::end, EndReason::storage_failed, Note::held_back}},
    {"ReceiveFailureEndsAsFailed",
     Turn::failed,
     streaming(),
     {Step::end, EndReason::failed, Note::turn}},
    {"ReceiveFailureWhileLatelyHeldIsTheStoragesFailure",
     Turn::failed,
     with(streaming(), [](SessionState &s) { s.held_lately = true; }),
     {Step::end, EndReason::storage_failed, Note::held_back}},
    {"ReceiveFailureDuringAStopEndsAsStopped",
     Turn::failed,
     with(streaming(),
          [](SessionState &s) {
            // Both flags are set to fix their precedence. The stop outranks the lately held
            // storage, so the reason is stopped and not storage_failed, and the receive error is
            // not noted.
            s.stopping = true;
            s.held_lately = true;
          }),
     {Step::end_with_bye, EndReason::stopped, Note::none}},
    {"ReceiveFailureAfterTheByeKeepsTheFirstError",
     Turn::failed,
     with(streaming(),
          [](SessionState &s) {
            // The bye has already fixed the reason, so a late receive error changes nothing but
            // the note, and that only if no error was noted before it.
            s.bye_sent = true;
            s.connection_open = false;
          }),
     {Step::end, std::nullopt, Note::turn_if_first}},
    {"StoppedWhileTheStorageRefusedEndsAsStopped",
     Turn::stopped_held,
     with(streaming(), [](SessionState &s) { s.bye_sent = true; }),
     {Step::end_with_bye, EndReason::stopped, Note::turn}},
    {"ProducerGoneWhileHeldIsTheStoragesFailureWithoutABye",
     Turn::gone_held,
     streaming(),
     {Step::end, EndReason::storage_failed, Note::turn}},
    {"RunFileLostIsTheStoragesFailure",
     Turn::files_lost,
     with(streaming(), [](SessionState &s) { s.bye_sent = true; }),
     {Step::end_with_bye, EndReason::storage_failed, Note::turn}},
};

void PrintTo(const DecisionCase &c, std::ostream *out) { *out << c.name; }

class MirvodEndDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(MirvodEndDecision, DecidesTheStepTheReasonAndTheError) {
  const DecisionCase &c = GetParam();
  // The case itself prints only its name, so the turn and the state that led to the decision are
  // spelled out here.
  EXPECT_EQ(decide_end(c.turn, c.state), c.expected)
      << "turn " << testing::PrintToString(c.turn) << ", bye sent " << c.state.bye_sent
      << ", stopping " << c.state.stopping << ", held lately " << c.state.held_lately << ", silent "
      << c.state.silent_for.count() << " s of " << c.state.timeout << " s";
}

INSTANTIATE_TEST_SUITE_P(Turns, MirvodEndDecision, testing::ValuesIn(kDecisions),
                         [](const auto &row) { return std::string(row.param.name); });

// A run kept in memory: what the session appended, and how it was finished.
class MemoryRun final : public store::RunWriter {
 public:
  using store::RunWriter::append;
  // Counts blocks and bytes but keeps no payload, and ignores the other two arguments. It always
  // succeeds, so these sessions never meet a storage that refuses. The using declaration above
  // keeps the base class's other append overloads visible, which this override would otherwise
  // hide.
  store::Status append(std::span<const std::byte> payload, std::int64_t,
                       std::optional<std::uint64_t>) override {
    ++record_.blocks;
    record_.bytes += payload.size();
    return store::Status::success();
  }
  store::Status flush() override { return store::Status::success(); }
  // Stores the ending in the same record that append counts into, so the test can read both
  // through the writer in the outcome.
  store::Status finish(EndReason reason, const store::VerifyCounts &counts,
                       std::string_view error) override {
    record_.end_reason = reason;
    record_.counts = counts;
    record_.error = error;
    return store::Status::success();
  }
  const store::RunRecord &record() const override { return record_; }

 private:
  store::RunRecord record_;
};

// A supervisor whose time-out is 30 s until `blocks` are stored and then
// `timeout_then`, as a reload sets it, and that asks for a stop once
// `stop_after` blocks are stored, or after 15 s whatever happens, so that a
// session that would never end ends as stopped.
class ScriptedSessionHost final : public SessionHost {
 public:
  ScriptedSessionHost(std::uint64_t blocks, double timeout_then,
                      std::optional<std::uint64_t> stop_after)
      : blocks_(blocks), timeout_then_(timeout_then), stop_after_(stop_after) {}
  // True once enough blocks are stored or the 15 s are over. The test expects stopped only in the
  // case that asks for it, so a session cut off by the 15 s limit fails the other cases instead of
  // hanging.
  bool stopping() const override {
    return stop_.load() || std::chrono::steady_clock::now() > give_up_;
  }
  // With 20 blocks and a timeout_then of 0.5, this gives 30 while 19 blocks are stored and 0.5
  // from the 20th on. A slow start of the producer therefore cannot be taken for the silence under
  // test.
  double timeout() const override { return stored_.load() >= blocks_ ? timeout_then_ : 30; }
  // The MemoryRun is turned into a pointer to its base first, and the Result is then built from
  // that. The count lets the test check that one session begins exactly one run.
  store::Result<std::unique_ptr<store::RunWriter>> begin_run(bool) override {
    ++runs_begun;
    return std::unique_ptr<store::RunWriter>(std::make_unique<MemoryRun>());
  }
  // Sleeps at most 50 ms whatever is asked, so a stop is noticed soon. False tells the caller that
  // a stop has been asked for.
  bool pause(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(50)));
    return !stopping();
  }
  void held(const std::string &) override {}
  void resumed(std::chrono::seconds) override {}
  // The argument is taken as the running total, not an increment: it replaces the stored count,
  // and timeout() and stopping() follow from it.
  void stored(std::uint64_t blocks) override {
    stored_ = blocks;
    if (stop_after_ && blocks >= *stop_after_) stop_ = true;
  }
  void verified(const VerifyCounts &) override {}
  void note(Level, const std::string &text) override { notes += text + "\n"; }
  // Unlike the atomics below, this count and the notes are plain members, and the test reads them
  // only after stream_session has returned.
  int runs_begun = 0;
  std::string notes;

 private:
  const std::uint64_t blocks_;
  const double timeout_then_;
  const std::optional<std::uint64_t> stop_after_;
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<bool> stop_{false};
  // Set when the host is constructed, which the test does after open_session, so time spent
  // waiting for the producer does not use up the 15 s.
  const std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + 15s;
};

struct SessionCase {
  const char *name;
  std::uint64_t blocks;                     // the producer sends
  bool producer_closes;                     // MIRVOtransferClose after its blocks
  double timeout;                           // the session's once every block is stored, in seconds
  std::optional<std::uint64_t> stop_after;  // blocks stored before the supervisor stops
  EndReason expected;
  const char *error;  // the run's error
};

// The first producer sends 20 blocks and then stays connected but silent, so only the shortened
// time-out can end its session. The second closes after its 20, well inside its 30 s. The third
// still has most of its 2000 blocks to send when the stop comes at 20.
const SessionCase kSessions[] = {
    {"SilentProducerTimesOut", 20, false, 0.5, std::nullopt, EndReason::timeout,
     "no data message from 127.0.0.1:3001 for 0.5 s"},
    {"ProducerThatClosesEndsAsEndOfData", 20, true, 30, std::nullopt, EndReason::end_of_data, ""},
    // What the producer sends after the bye still reaches the run.
    {"StopMidStreamEndsAsStopped", 2000, false, 30, 20, EndReason::stopped, ""},
};

void PrintTo(const SessionCase &c, std::ostream *out) { *out << c.name; }

class MirvodSessionEnd : public testing::TestWithParam<SessionCase> {};

// Opens a session as the supervisor does: address exchange, data connection, start.
std::unique_ptr<tools::ReceiverHandle> open_session(double timeout) {
  auto handle = std::make_unique<tools::ReceiverHandle>("127.0.0.1", timeout);
  // The ASSERT macros need a function that returns void, so failures here are recorded with
  // ADD_FAILURE and a null handle, which the caller asserts on.
  if (!*handle) {
    ADD_FAILURE() << "cannot open a receiver: " << handle->open_failure();
    return nullptr;
  }
  char address[MIRVO_RX_ADDRESS_SIZE] = {};
  // Starts as an error, so that the code below can only see success if a query really succeeded.
  int code = MIRVO_RX_ERR_TIMEOUT;
  // The producer's listener comes up once its process has started.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Any failure is retried every 50 ms until the 20 s are over, and the last code is the one
  // reported.
  while (std::chrono::steady_clock::now() < deadline) {
    code = mirvo_rx_query_address(handle->get(), address, sizeof address);
    if (code == MIRVO_RX_OK) break;
    std::this_thread::sleep_for(50ms);
  }
  // Each step runs only if the one before it succeeded, so code keeps the first failure for the
  // message below.
  if (code == MIRVO_RX_OK) code = mirvo_rx_connect(handle->get());
  if (code == MIRVO_RX_OK) code = mirvo_rx_start(handle->get());
  if (code != MIRVO_RX_OK) {
    ADD_FAILURE() << "cannot start the session: " << handle->failure(code);
    return nullptr;
  }
  return handle;
}

TEST_P(MirvodSessionEnd, EndsForTheReasonItsProducerGaveAndKeepsEveryBlock) {
  const SessionCase &c = GetParam();
  test::Plan plan = test::in_order(c.blocks);
  plan.close_at_end = c.producer_closes;
  // Slows the producer in the stop case, so that the stop after 20 stored blocks arrives while
  // there are still blocks to send.
  if (c.stop_after) plan.pause = 1ms;
  auto producer = test::start_producer(plan, "test-producer", "127.0.0.1");
  // The receiver opens with the same 30 s as the configuration below. The case's own time-out
  // comes only from the host, as it would after a reload.
  auto handle = open_session(30);
  ASSERT_TRUE(handle);

  ScriptedSessionHost host(c.blocks, c.timeout, c.stop_after);
  ProducerConfig config;
  config.name = "daq-1";
  config.host = "127.0.0.1";
  // Stays at 30 even where the case expects a time-out after 0.5 s, so the expected error text
  // also proves that the session asks the host for the current value.
  config.timeout = 30;
  config.verify = Verify::stamps;
  const SessionOutcome outcome = stream_session(*handle, config, host, {});

  // Compared as text so that a failure prints the reasons in words, with the error and the notes
  // the session left.
  EXPECT_EQ(store::to_text(outcome.reason), store::to_text(c.expected))
      << "error: " << outcome.error << "\nnotes:\n"
      << host.notes;
  EXPECT_EQ(outcome.error, c.error);
  // An assertion and not an expectation, because the writer is dereferenced below.
  ASSERT_TRUE(outcome.writer) << "no run began";
  EXPECT_EQ(host.runs_begun, 1);
  // Asked of the producer after the session has ended, so it covers blocks accepted after the bye
  // as well. The producer must stay alive until here.
  const auto accepted = producer->run("accepted");
  ASSERT_TRUE(accepted);
  // In the stop case the number of accepted blocks depends on timing, so no fixed count can be
  // expected. There the test relies on the comparison below, which holds the run to whatever the
  // producer reports.
  if (!c.stop_after) {
    EXPECT_EQ(*accepted, static_cast<int>(c.blocks));
  }
  EXPECT_EQ(outcome.writer->record().blocks, static_cast<std::uint64_t>(*accepted))
      << "every block the producer was told it sent is in the run";
  // Together with the equal block counts, this shows that no block was received and then dropped
  // on the way to the run.
  EXPECT_EQ(outcome.unstored, 0u);
  // Equal totals could still hide one block lost and another stored twice. The counts from
  // checking the stamps rule that out.
  EXPECT_TRUE(outcome.counts.clean())
      << outcome.counts.lost << " lost, " << outcome.counts.duplicated << " duplicated, "
      << outcome.counts.reordered << " reordered, " << outcome.counts.corrupt << " corrupt";
}

INSTANTIATE_TEST_SUITE_P(Producers, MirvodSessionEnd, testing::ValuesIn(kSessions),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace mirvo::service
