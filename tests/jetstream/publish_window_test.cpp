// The window of one producer's unacknowledged messages: nothing leaves it
// but by an acknowledgement, what failed goes again before anything newer,
// and the window holds the producer back when full.
#include "publish_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvo::jetstream {
namespace {

using namespace std::chrono_literals;

OutgoingMessage message(const std::string &id) { return {id, {}, {}}; }

std::vector<std::string> ids(const std::vector<PublishWindow::Due> &due) {
  std::vector<std::string> out;
  for (const auto &each : due) out.push_back(each.message.id);
  return out;
}

using Ids = std::vector<std::string>;

class Window : public ::testing::Test {
 protected:
  PublishWindow window_{"daq-1", 3, 200ms};
  Clock::time_point now_ = Clock::now();
};

TEST_F(Window, FullWithMaxPendingBlocksAndFreedByAnAcknowledgement) {
  window_.add(message("daq-1.1.start"), false);
  for (const char *id : {"daq-1.1.0", "daq-1.1.1", "daq-1.1.2"}) window_.add(message(id), true);
  EXPECT_FALSE(window_.wait_for_room(10ms)) << "three blocks fill a window of three";
  window_.take_due(now_);
  window_.acknowledged("daq-1.1.start");
  EXPECT_FALSE(window_.wait_for_room(10ms)) << "a run's start takes no block's room";
  window_.acknowledged("daq-1.1.1");
  EXPECT_TRUE(window_.wait_for_room(10ms));
  const PublishCounters counters = window_.counters();
  EXPECT_EQ(counters.published, 4u);
  EXPECT_EQ(counters.acknowledged, 2u);
  EXPECT_EQ(counters.pending, 2u);
}

TEST_F(Window, RejectedMessageGoesAgainAfterAPauseAndBeforeNewerOnes) {
  window_.add(message("a"), true);
  window_.add(message("b"), true);
  EXPECT_EQ(ids(window_.take_due(now_)), (Ids{"a", "b"}));
  EXPECT_TRUE(window_.rejected("a", now_)) << "the first rejection starts an episode";
  EXPECT_FALSE(window_.rejected("b", now_)) << "and is said once";
  window_.add(message("c"), true);
  EXPECT_EQ(ids(window_.take_due(now_ + 10ms)), Ids{}) << "sent again only after a pause";
  EXPECT_EQ(ids(window_.take_due(now_ + 1s)), (Ids{"a", "b", "c"}));
  EXPECT_EQ(window_.counters().republished, 2u);
  EXPECT_TRUE(window_.acknowledged("b")) << "the episode ends with the stream answering";
  EXPECT_FALSE(window_.acknowledged("b")) << "a second answer to a republished message";
  EXPECT_EQ(window_.counters().acknowledged, 1u);
  EXPECT_EQ(window_.counters().pending, 2u);
}

TEST_F(Window, SendThatDidNotLeaveIsNoRepublishAndKeepsItsPlace) {
  for (const char *id : {"a", "b", "c"}) window_.add(message(id), true);
  const auto due = window_.take_due(now_);
  ASSERT_EQ(due.size(), 3u);
  window_.unsent(due[1], now_);
  window_.unsent(due[2], now_);
  // After the pause; "a" is still waiting for its answer.
  EXPECT_EQ(ids(window_.take_due(now_ + 260ms)), (Ids{"b", "c"}));
  EXPECT_EQ(window_.counters().republished, 0u);
}

TEST_F(Window, UnansweredMessageGoesAgainAfterTwoAckWaits) {
  window_.add(message("a"), true);
  window_.take_due(now_);
  EXPECT_EQ(ids(window_.take_due(now_ + 350ms)), Ids{});
  EXPECT_EQ(ids(window_.take_due(now_ + 450ms)), Ids{"a"});
  EXPECT_EQ(window_.counters().republished, 1u);
  EXPECT_EQ(window_.counters().pending, 1u) << "nothing leaves but by an acknowledgement";
  window_.resend_unanswered();
  EXPECT_EQ(ids(window_.take_due(now_ + 460ms)), Ids{"a"}) << "after a reconnection, at once";
}

TEST_F(Window, SettledWhenEveryMessageOfTheRunIsAcknowledged) {
  window_.add(message("daq-1.1.0"), true);
  window_.add(message("daq-1.2.0"), true);
  window_.take_due(now_);
  window_.acknowledged("daq-1.1.0");
  EXPECT_EQ(window_.wait_settled("daq-1.1.", 10ms), 0u);
  EXPECT_EQ(window_.wait_settled("daq-1.2.", 10ms), 1u);
}

TEST_F(Window, BlocksTheStreamRefusedLeaveCountedOnlyOnceNoCopyIsInFlight) {
  for (const char *id : {"daq-1.1.0", "daq-1.1.1", "daq-1.1.2"}) window_.add(message(id), true);
  window_.take_due(now_);
  window_.acknowledged("daq-1.1.0");
  EXPECT_TRUE(window_.rejected("daq-1.1.1", now_, "maximum bytes exceeded", true));
  EXPECT_EQ(window_.refusal(), "maximum bytes exceeded");
  // daq-1.1.2 is still in flight: its answer could store it.
  EXPECT_EQ(window_.withdraw_refused("daq-1.1.", 10ms), 1u);
  EXPECT_EQ(window_.counters().pending, 1u);
  EXPECT_EQ(ids(window_.take_due(now_ + 500ms)), Ids{}) << "a full stream is tried once a second";
  window_.rejected("daq-1.1.2", now_, "maximum bytes exceeded", true);
  EXPECT_EQ(window_.withdraw_refused("daq-1.1.", 10ms), 1u);
  const PublishCounters counters = window_.counters();
  EXPECT_EQ(counters.refused, 2u);
  EXPECT_EQ(counters.acknowledged, 1u);
  EXPECT_EQ(counters.pending, 0u);
  EXPECT_TRUE(window_.wait_for_room(10ms)) << "refused blocks take no room once they left";
}

}  // namespace
}  // namespace mirvo::jetstream
