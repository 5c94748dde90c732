/*
 * Runs one session from start to quit: the host must be streaming before the block is posted, and
 * the peer then reads one whole message of MIRVO_MESSAGE_SIZE bytes.
 */
#include <gtest/gtest.h>

#include "host_process.h"
#include "mirvotransfer.h"
#include "peer.h"
#include "producer.h"

namespace mirvo::test {
namespace {

TEST(Faults, ServiceServesASession) {
  ScriptedProducer producer(false);
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  ASSERT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_TRUE(is_data_message(peer->read(MIRVO_MESSAGE_SIZE), 0));
  EXPECT_EQ(producer.quit(), 0);
}

}  // namespace
}  // namespace mirvo::test
