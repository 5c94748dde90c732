#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_process.h"
#include "mirvotransfer.h"
#include "peer.h"

namespace mirvo::test {
namespace {

// A producer buffer: 12 bytes of room in front of each block.
struct Blocks {
  explicit Blocks(int count) : storage(static_cast<std::size_t>(count) * MIRVO_MESSAGE_SIZE) {}
  char *block(int i) { return storage.data() + static_cast<std::size_t>(i) * MIRVO_MESSAGE_SIZE + MIRVO_CONTROL_SIZE; }
  std::vector<char> storage;
};

TEST(Streaming, ManyBlocksArriveInOrderWithTheirHeader) {
  constexpr int count = 200;
  HostProcess host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    while (MIRVOtransferStatus() == 0) {
      if (HostProcess::await_step(std::chrono::milliseconds(10)) == 'q') return 11;
    }
    Blocks blocks(1);
    for (int i = 0; i < count; ++i) {
      std::memset(blocks.block(0), i & 0xff, MIRVO_PAYLOAD_SIZE);
      if (MIRVOtransferTxData(blocks.block(0), 0, MIRVO_PAYLOAD_SIZE) != 0) return 12;
    }
    MIRVOtransferClose();
    HostProcess::await_step();
    return 0;
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  for (int i = 0; i < count; ++i) {
    auto message = peer->read(MIRVO_MESSAGE_SIZE);
    ASSERT_TRUE(message) << "block " << i;
    Bytes header(message->begin(), message->begin() + 12);
    ASSERT_EQ(hex(header), "00 00 00 00 5a 5a 5a 5a 5a 5a 5a 5a") << "block " << i;
    ASSERT_EQ((*message)[12], i & 0xff);
    ASSERT_EQ((*message)[MIRVO_MESSAGE_SIZE - 1], i & 0xff);
  }
  auto end = peer->read(12);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(peer->closed_by_library());
  host.step();
  EXPECT_EQ(host.wait_exit(), 0) << host.out() << host.err();
}

}  // namespace
}  // namespace mirvo::test
