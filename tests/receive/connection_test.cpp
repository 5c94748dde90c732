// The connection's own waits against a peer that takes the connection and
// then reads nothing: a send that fills both socket buffers blocks, and
// only the deadline may end it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <vector>

#include "connection.h"
#include "fake_producer.h"
#include "rx_handle.h"

namespace mirvo::test {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kPort = 3101;

// Holds the connection open without reading, past the send's deadline.
void never_reads(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  ::poll(&entry, 1, 5000);
}

TEST(Connection, SendToAPeerThatNeverReadsFailsAtTheDeadline) {
  FakeProducer peer(kPort, never_reads);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rx::Connection connection;
  const rx::Outcome opened =
      rx::Connection::open(connection, to, nullptr, 0, rx::Wait::within(1000), "127.0.0.1:3101");
  ASSERT_EQ(result_name(opened.code), "MIRVO_RX_OK") << opened.text;

  // Far more than loopback's socket buffers hold.
  const std::vector<unsigned char> bytes(64 << 20, 0x5a);
  const auto began = rx::Clock::now();
  auto sent = std::async(std::launch::async, [&] {
    return connection.send_all(bytes.data(), bytes.size(), rx::Wait::within(1000), "a test block");
  });
  if (sent.wait_for(4s) != std::future_status::ready) {
    connection.close();  // ends the send with a failure
    ADD_FAILURE() << "still sending 4 s into a 1 s time-out";
  }
  const rx::Outcome outcome = sent.get();
  const Seconds took = rx::Clock::now() - began;
  EXPECT_EQ(result_name(outcome.code), "MIRVO_RX_ERR_TIMEOUT") << outcome.text;
  EXPECT_EQ(outcome.text, "timed out after 1.0 s sending a test block to 127.0.0.1:3101");
  EXPECT_GE(took.count(), 0.9) << "not before the deadline";
}

}  // namespace
}  // namespace mirvo::test
