// The hand-off type on its own: a producer and a sender played by the test's
// threads, with the wait stages chosen by the test.
#include "hand_off.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace mirvo::transfer {
namespace {

using namespace std::chrono_literals;
using State = HandOff::State;

const char *name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::pending: return "pending";
    case Outcome::sent: return "sent";
    case Outcome::discarded: return "discarded";
  }
  return "?";
}

const char *name_of(State state) {
  switch (state) {
    case State::empty: return "empty";
    case State::posted: return "posted";
    case State::taken: return "taken";
    case State::done: return "done";
    case State::discarded: return "discarded";
  }
  return "?";
}

const char *name_of(SessionEnd end) {
  switch (end) {
    case SessionEnd::none: return "none";
    case SessionEnd::bye: return "bye";
    case SessionEnd::close: return "close";
    case SessionEnd::failed_write: return "failed write";
    case SessionEnd::lost_connection: return "lost connection";
  }
  return "?";
}

}  // namespace

void PrintTo(Outcome outcome, std::ostream *out) { *out << name_of(outcome); }
void PrintTo(SessionEnd end, std::ostream *out) { *out << name_of(end); }
void PrintTo(HandOff::State state, std::ostream *out) { *out << name_of(state); }

namespace {

// A waiter that stays in one stage for as long as the test lasts.
constexpr std::chrono::nanoseconds forever = 1h;
constexpr WaitPolicy spinning{forever, {}, false};
constexpr WaitPolicy yielding{{}, forever, false};
constexpr WaitPolicy sleeping{{}, {}, false};

char block_a[16], block_b[16], close_block[16];

class HandOffTest : public ::testing::Test {
 protected:
  HandOff hand_off{WaitPolicies{sleeping, sleeping}};
  std::atomic<int> exit_loop{0};

  Post take() {
    Post post;
    int error = 0;
    EXPECT_TRUE(hand_off.take(-1, &post, &error)) << "error " << error;
    return post;
  }
};

// The post a session's end discards tells its own caller so, whatever came
// into the hand-off after it.
TEST_F(HandOffTest, DiscardedPostIsReportedToItsOwnCallerAfterLaterPosts) {
  hand_off.open();
  Receipt first;
  ASSERT_TRUE(hand_off.post(block_a, 1, &first));
  hand_off.close();
  hand_off.post_close(close_block, exit_loop);
  hand_off.open();
  EXPECT_EQ(take().block, close_block) << "the Close made between sessions opens the next";
  exit_loop = 0;
  EXPECT_FALSE(hand_off.finish(true, exit_loop));
  Receipt second;
  ASSERT_TRUE(hand_off.post(block_b, 1, &second));
  EXPECT_EQ(take().block, block_b);
  EXPECT_FALSE(hand_off.finish(true, exit_loop));
  EXPECT_EQ(second.outcome.load(), Outcome::sent);
  EXPECT_EQ(hand_off.wait_finished(first), Outcome::discarded);
}

// Close right after a post that is still waiting: the block goes out, then
// the end-of-data message, then the session ends.
TEST_F(HandOffTest, CloseWaitsBehindAPostedBlock) {
  hand_off.open();
  ASSERT_TRUE(hand_off.post(block_a, 1, nullptr));
  hand_off.post_close(close_block, exit_loop);
  EXPECT_EQ(exit_loop.load(), 1);
  EXPECT_EQ(take().block, block_a);
  EXPECT_FALSE(hand_off.finish(true, exit_loop)) << "ended before the end-of-data message";
  const Post end = take();
  EXPECT_EQ(end.block, close_block);
  EXPECT_EQ(end.size, 0);
  EXPECT_TRUE(hand_off.finish(true, exit_loop));
  EXPECT_FALSE(hand_off.post(block_b, 1, nullptr)) << "a post after the end was taken";
  hand_off.close();
  EXPECT_FALSE(hand_off.pending());
}

// The status the host reads drops in the step that ends the session, so a
// refused post is never followed by a status that still reads streaming.
TEST_F(HandOffTest, StatusDropsWhenTheSessionStopsTakingPosts) {
  struct Ending {
    const char *name;
    bool written;
    int exit_loop;
  };
  for (const Ending ending : {Ending{"bye", true, 1}, Ending{"failed write", false, 0}}) {
    std::atomic<int> status{0};
    hand_off.open(&status);
    EXPECT_EQ(status.load(), 1) << ending.name;
    ASSERT_TRUE(hand_off.post(block_a, 1, nullptr)) << ending.name;
    take();
    exit_loop = ending.exit_loop;
    EXPECT_TRUE(hand_off.finish(ending.written, exit_loop)) << ending.name;
    EXPECT_EQ(status.load(), 0) << ending.name << ": status still 1 after the session ended";
    EXPECT_FALSE(hand_off.post(block_b, 1, nullptr)) << ending.name;
    hand_off.close();
  }
}

// Close while a block is being sent: the block completes, the end-of-data
// message follows it, the session ends with that, and nothing is left for
// the next session.
TEST_F(HandOffTest, CloseDuringASendEndsWithTheEndOfDataMessage) {
  hand_off.open();
  ASSERT_TRUE(hand_off.post(block_a, 1, nullptr));
  EXPECT_EQ(take().block, block_a);
  hand_off.post_close(close_block, exit_loop);
  EXPECT_EQ(hand_off.current(), State::taken);
  EXPECT_FALSE(hand_off.finish(true, exit_loop)) << "ended before the end-of-data message";
  const Post end = take();
  EXPECT_EQ(end.block, close_block);
  EXPECT_EQ(end.size, 0);
  EXPECT_TRUE(hand_off.finish(true, exit_loop));
  EXPECT_EQ(hand_off.ended_by(), SessionEnd::close);
  hand_off.close();
  EXPECT_FALSE(hand_off.pending());
}

// Each way a session ends is recorded before the status drops, and a new
// session clears it.
TEST_F(HandOffTest, SessionEndIsRecordedBeforeTheStatusDrops) {
  struct Ending {
    const char *name;
    bool written;
    bool close;
    SessionEnd expected;
  };
  for (const Ending ending :
       {Ending{"bye", true, false, SessionEnd::bye}, Ending{"Close", true, true, SessionEnd::close},
        Ending{"failed write", false, false, SessionEnd::failed_write},
        Ending{"failed write under Close", false, true, SessionEnd::failed_write}}) {
    std::atomic<int> status{0};
    exit_loop = 0;
    hand_off.open(&status);
    EXPECT_EQ(hand_off.ended_by(), SessionEnd::none) << ending.name;
    ASSERT_TRUE(hand_off.post(block_a, 1, nullptr)) << ending.name;
    take();
    if (ending.close) {
      hand_off.post_close(close_block, exit_loop);
    } else {
      exit_loop = 1;
    }
    bool ended = hand_off.finish(ending.written, exit_loop);
    if (!ended) {
      EXPECT_EQ(take().block, close_block) << ending.name;
      ended = hand_off.finish(true, exit_loop);
    }
    EXPECT_TRUE(ended) << ending.name;
    EXPECT_EQ(status.load(), 0) << ending.name;
    EXPECT_EQ(hand_off.ended_by(), ending.expected) << ending.name;
    hand_off.close();
    EXPECT_EQ(hand_off.ended_by(), ending.expected)
        << ending.name << ": the clean-up overwrote how the session ended";
  }
}

// A producer's own write leaves the sender waiting for a post, and what
// follows it reaches the sender as it would after the sender's own write:
// the next post, Close's end-of-data message, or the session's end.
TEST_F(HandOffTest, OwnWriteHandsWhatFollowsItToTheWaitingSender) {
  struct Case {
    const char *name;
    bool written;
    bool bye;
    bool close;
    const char *taken_next;  // the post the sender takes next; null: it learns the end
    SessionEnd expected;
  };
  for (const Case c :
       {Case{"plain", true, false, false, block_b, SessionEnd::none},
        Case{"bye", true, true, false, nullptr, SessionEnd::bye},
        Case{"failed write", false, false, false, nullptr, SessionEnd::failed_write},
        Case{"Close behind it", true, false, true, close_block, SessionEnd::none},
        Case{"failed write under Close", false, false, true, nullptr, SessionEnd::failed_write}}) {
    exit_loop = 0;
    hand_off.open();
    auto sender = std::async(std::launch::async, [this] {
      Post post;
      int error = -1;
      const bool taken = hand_off.take(-1, &post, &error);
      return std::make_pair(taken ? post.block : nullptr, error);
    });
    ASSERT_TRUE(hand_off.take_own(block_a, 1)) << c.name;
    EXPECT_EQ(hand_off.current(), State::taken) << c.name;
    // Lets the sender park, most times: what it learns is the same either way.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(hand_off.take_own(block_b, 1)) << c.name << ": a second own write was taken";
    if (c.close) hand_off.post_close(close_block, exit_loop);
    if (c.bye) exit_loop = 1;
    const bool ended = hand_off.finish(c.written, exit_loop);
    EXPECT_EQ(ended, c.taken_next == nullptr) << c.name;
    if (c.taken_next == block_b) {
      ASSERT_TRUE(hand_off.post(block_b, 1, nullptr)) << c.name;
    }
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << c.name << ": the sender slept on";
    const auto [taken, error] = sender.get();
    EXPECT_EQ(taken, c.taken_next) << c.name;
    if (taken == nullptr) {
      EXPECT_EQ(error, 0) << c.name << ": a session end read as a lost connection";
      EXPECT_EQ(hand_off.ended_by(), c.expected) << c.name;
    } else {
      hand_off.finish(true, exit_loop);
    }
    hand_off.close();
  }
}

// ---- Waits released by the session's end, in each stage ---------------------

struct Stage {
  const char *name;
  WaitPolicy policy;
};

void PrintTo(const Stage &stage, std::ostream *out) { *out << stage.name; }

class WaitReleasedBySessionEnd : public ::testing::TestWithParam<Stage> {};

// The sender is stuck with one block while a second producer thread waits
// to post; the session then ends. Both waiting producers come back: the
// first with its block finished, the second refused.
TEST_P(WaitReleasedBySessionEnd, ProducersComeBack) {
  // A spinning sender is awake when the block is posted, so the producer
  // may spin for its completion.
  HandOff hand_off{WaitPolicies{GetParam().policy, spinning}};
  std::atomic<int> exit_loop{0};
  hand_off.open();
  Post post;
  int error = 0;
  std::thread sender([&] { EXPECT_TRUE(hand_off.take(-1, &post, &error)); });
  Receipt receipt;
  ASSERT_TRUE(hand_off.post(block_a, 1, &receipt));
  sender.join();

  auto own = std::async(std::launch::async, [&] { return hand_off.wait_finished(receipt); });
  auto idle = std::async(std::launch::async, [&] { return hand_off.wait_idle(); });
  auto next = std::async(std::launch::async, [&] { return hand_off.post(block_b, 1, nullptr); });
  // Not a measurement: the waiters are most likely in their stage by then,
  // and the test holds whenever they got there.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(own.wait_for(0s), std::future_status::timeout) << "returned before the block was done";
  exit_loop = 1;
  EXPECT_TRUE(hand_off.finish(false, exit_loop));
  hand_off.close();
  ASSERT_EQ(own.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(own.get(), Outcome::sent);
  ASSERT_EQ(idle.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(idle.get());
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(next.get()) << "a post was taken after the session ended";
}

// A post of a waiting producer that the session's end discards.
TEST_P(WaitReleasedBySessionEnd, DiscardReachesTheWaitingCaller) {
  HandOff hand_off{WaitPolicies{GetParam().policy, sleeping}};
  hand_off.open();
  Receipt receipt;
  ASSERT_TRUE(hand_off.post(block_a, 1, &receipt));
  auto own = std::async(std::launch::async, [&] { return hand_off.wait_finished(receipt); });
  std::this_thread::sleep_for(50ms);
  hand_off.close();
  ASSERT_EQ(own.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(own.get(), Outcome::discarded);
  EXPECT_EQ(hand_off.current(), State::discarded);
}

INSTANTIATE_TEST_SUITE_P(HandOff, WaitReleasedBySessionEnd,
                         ::testing::Values(Stage{"Spinning", spinning}, Stage{"Yielding", yielding},
                                           Stage{"Sleeping", sleeping}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- The parked sender watches the data connection ---------------------------

class SenderWatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  void TearDown() override {
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
  int ends[2] = {-1, -1};  // [0] the library's, [1] the peer's
  HandOff hand_off{WaitPolicies{sleeping, sleeping}};
};

TEST_F(SenderWatch, PeerGoneEndsTheWaitAndRefusesPosts) {
  hand_off.open();
  auto taken = std::async(std::launch::async, [&] {
    Post post;
    int error = 0;
    const bool got = hand_off.take(ends[0], &post, &error);
    return got ? 0 : error;
  });
  std::this_thread::sleep_for(50ms);
  ::close(ends[1]);
  ends[1] = -1;
  ASSERT_EQ(taken.wait_for(20s), std::future_status::ready);
  EXPECT_NE(taken.get(), 0) << "the wait ended with a post";
  EXPECT_EQ(hand_off.ended_by(), SessionEnd::lost_connection);
  EXPECT_FALSE(hand_off.post(block_a, 1, nullptr));
  hand_off.close();
}

// A peer that only stops sending, and one that sends: the sender waits on
// and takes the next post.
TEST_F(SenderWatch, HalfCloseAndStrayBytesDoNotEndTheWait) {
  hand_off.open();
  auto taken = std::async(std::launch::async, [&] {
    Post post;
    int error = 0;
    return hand_off.take(ends[0], &post, &error) ? post.block : nullptr;
  });
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  ASSERT_EQ(::shutdown(ends[1], SHUT_WR), 0);
  EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout) << "the wait ended";
  ASSERT_TRUE(hand_off.post(block_a, 1, nullptr));
  ASSERT_EQ(taken.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(taken.get(), block_a);
}

// An own write the socket took only part of: its rest reaches the sender as
// a post from where the write stopped, and ends as the sender's own block
// would, even when the sender saw the peer go meanwhile.
TEST(OwnWriteRest, ReachesTheSenderAndEndsAsItsOwnBlock) {
  struct Case {
    const char *name;
    bool peer_gone;  // the peer closes while the producer writes
    bool close;      // Close's post comes in behind the rest
    bool bye;
    bool written;            // the sender's write of the rest
    const char *taken_next;  // what the sender takes after the rest
    SessionEnd expected;
  };
  for (const Case c :
       {Case{"plain", false, false, false, true, nullptr, SessionEnd::none},
        Case{"bye", false, false, true, true, nullptr, SessionEnd::bye},
        Case{"Close behind it", false, true, false, true, close_block, SessionEnd::close},
        Case{"failed rest", false, false, false, false, nullptr, SessionEnd::failed_write},
        Case{"peer gone meanwhile", true, false, false, false, nullptr,
             SessionEnd::failed_write}}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0) << c.name;
    HandOff hand_off{WaitPolicies{sleeping, sleeping}};
    std::atomic<int> exit_loop{0};
    hand_off.open();
    const auto take = [&] {
      Post post;
      int error = -1;
      const bool taken = hand_off.take(ends[0], &post, &error);
      return std::make_pair(taken ? post : Post{}, error);
    };
    auto sender = std::async(std::launch::async, take);
    ASSERT_TRUE(hand_off.take_own(block_a, 1)) << c.name;
    if (c.peer_gone) {
      ::close(ends[1]);
      ends[1] = -1;
    }
    // Lets the sender park, or see the peer go, most times.
    std::this_thread::sleep_for(20ms);
    hand_off.post_rest(100);
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << c.name << ": the sender slept on";
    const auto [rest, error] = sender.get();
    EXPECT_EQ(rest.block, block_a) << c.name << ": error " << error;
    EXPECT_TRUE(rest.rest) << c.name;
    EXPECT_EQ(rest.sent, 100) << c.name;
    EXPECT_EQ(hand_off.current(), State::taken) << c.name;
    EXPECT_TRUE(hand_off.pending()) << c.name << ": the rest read as finished";
    if (c.close) hand_off.post_close(close_block, exit_loop);
    if (c.bye) exit_loop = 1;
    const bool ended = hand_off.finish(c.written, exit_loop);
    EXPECT_EQ(ended, c.expected != SessionEnd::none && c.taken_next == nullptr) << c.name;
    if (c.taken_next != nullptr) {
      auto next = std::async(std::launch::async, take);
      ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << c.name;
      EXPECT_EQ(next.get().first.block, c.taken_next) << c.name;
      hand_off.finish(true, exit_loop);
    }
    EXPECT_EQ(hand_off.ended_by(), c.expected) << c.name;
    hand_off.close();
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
}

// ---- A rest held for its producer -------------------------------------------

struct HeldRestCase {
  const char *name;
  std::chrono::nanoseconds hold;
  bool producer_back;      // the producer takes the rest back
  bool close;              // Close's post comes in behind the held rest
  bool peer_gone;          // the peer goes while the rest is held
  const char *taken_next;  // what the sender takes after the rest: nullptr, none
  SessionEnd expected;
};

void PrintTo(const HeldRestCase &c, std::ostream *out) { *out << c.name; }

class HeldRest : public ::testing::TestWithParam<HeldRestCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    hand_off.open();
  }
  void TearDown() override {
    hand_off.close();
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
  std::pair<Post, int> take() {
    Post post;
    int error = -1;
    const bool taken = hand_off.take(ends[0], &post, &error);
    return {taken ? post : Post{}, error};
  }

  int ends[2] = {-1, -1};  // [0] the library's, [1] the peer's
  HandOff hand_off{WaitPolicies{sleeping, sleeping, GetParam().hold}};
  std::atomic<int> exit_loop{0};
};

// The rest goes out once, by whichever side holds it, and what follows it
// comes after: the producer that comes back writes it and the sender never
// sees it; Close behind it, the hold running out or the peer going hand it
// to the sender instead.
TEST_P(HeldRest, GoesOutOnceBeforeWhatFollows) {
  const HeldRestCase &c = GetParam();
  auto sender = std::async(std::launch::async, [this] { return take(); });
  ASSERT_TRUE(hand_off.take_own(block_a, 1));
  hand_off.post_rest(100);
  EXPECT_TRUE(hand_off.pending()) << "a held rest read as finished";
  if (c.close) hand_off.post_close(close_block, exit_loop);
  if (c.peer_gone) {
    ::close(ends[1]);
    ends[1] = -1;
  }
  Post rest;
  if (c.producer_back) {
    ASSERT_TRUE(hand_off.take_rest(&rest)) << "the rest was not held for its producer";
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout) << "the sender took it too";
  } else {
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready) << "the held rest never went out";
    int error = 0;
    std::tie(rest, error) = sender.get();
    EXPECT_EQ(error, -1) << "the sender ended the wait with error " << error;
    EXPECT_FALSE(hand_off.take_rest(&rest)) << "the rest was given out twice";
  }
  EXPECT_EQ(rest.block, block_a);
  EXPECT_TRUE(rest.rest);
  EXPECT_EQ(rest.sent, 100);
  EXPECT_EQ(hand_off.current(), State::taken);
  const bool ended = hand_off.finish(!c.peer_gone, exit_loop);
  EXPECT_EQ(ended, c.expected != SessionEnd::none && c.taken_next == nullptr);
  if (c.taken_next != nullptr) {
    if (c.producer_back) {
      ASSERT_TRUE(hand_off.post(block_b, 1, nullptr));
    } else {
      sender = std::async(std::launch::async, [this] { return take(); });
    }
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready) << "the sender slept on";
    EXPECT_EQ(sender.get().first.block, c.taken_next);
    hand_off.finish(true, exit_loop);
  }
  EXPECT_EQ(hand_off.ended_by(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    HandOff, HeldRest,
    ::testing::Values(
        HeldRestCase{"ProducerBack", forever, true, false, false, block_b, SessionEnd::none},
        HeldRestCase{"HoldRunsOut", 20ms, false, false, false, nullptr, SessionEnd::none},
        HeldRestCase{"CloseBehindIt", forever, false, true, false, close_block, SessionEnd::close},
        HeldRestCase{"PeerGone", forever, false, false, true, nullptr, SessionEnd::failed_write}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A producer that comes back only after a while leaves its rests to the
// sender at once, so a block's tail does not wait for the next call.
TEST(HeldRestGate, ProducerThatComesBackLateLeavesItsRestToTheSender) {
  HandOff hand_off{WaitPolicies{sleeping, sleeping, forever}};
  std::atomic<int> exit_loop{0};
  hand_off.open();
  auto sender = std::async(std::launch::async, [&] {
    Post post;
    int error = 0;
    return hand_off.take(-1, &post, &error) ? post : Post{};
  });
  constexpr int tries = 16;
  int held = 0;
  for (; held < tries; ++held) {
    ASSERT_TRUE(hand_off.take_own(block_a, 1)) << "rest " << held;
    hand_off.post_rest(100);
    std::this_thread::sleep_for(1ms);
    Post rest;
    if (!hand_off.take_rest(&rest)) break;
    hand_off.finish(true, exit_loop);
  }
  EXPECT_LT(held, tries) << "every rest was held for a producer 1 ms away";
  if (held == tries) hand_off.post_close(close_block, exit_loop);
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
  const Post taken = sender.get();
  EXPECT_EQ(taken.block, block_a);
  EXPECT_TRUE(taken.rest);
  hand_off.finish(true, exit_loop);
  hand_off.close();
}

// A session that ends with a rest held discards it: it never goes out later.
TEST(HeldRestGate, SessionEndDiscardsAHeldRest) {
  HandOff hand_off{WaitPolicies{sleeping, sleeping, forever}};
  hand_off.open();
  ASSERT_TRUE(hand_off.take_own(block_a, 1));
  hand_off.post_rest(100);
  hand_off.close();
  EXPECT_EQ(hand_off.current(), State::discarded);
  Post rest;
  EXPECT_FALSE(hand_off.take_rest(&rest)) << "a discarded rest was handed back";
}

}  // namespace
}  // namespace mirvo::transfer
