// A data connection that dies while the producer posts nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "mirvotransfer.h"
#include "peer.h"
#include "producer_host.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

const char *const reset_line =
    "Data connection lost while waiting for a block: Connection reset by peer\n";

// The server resets the connection between two blocks: the session ends at
// once, as after a failed write, and the server's next connection is a new
// data connection, not a bye.
TEST(IdleConnection, ResetWhileIdleEndsTheSession) {
  ScriptedProducer producer(false);
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), 0));
  peer->reset();
  EXPECT_TRUE(producer.host().wait_for_out(reset_line)) << producer.host().out();
  EXPECT_TRUE(eventually([&] { return producer.run(ScriptedProducer::status) == 0; }));
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), -1) << "a post after the reset";
  EXPECT_EQ(producer.run(ScriptedProducer::pending), 0);

  auto next = start_streaming();
  ASSERT_TRUE(next) << "the next connection was not served as a data connection\n"
                    << producer.host().out();
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_TRUE(is_data_message(next->read(wire::kMessageSize), 2));
  EXPECT_EQ(producer.quit(), 0) << producer.host().out() << producer.host().err();
}

// A server that half-closes (it will send nothing more) still reads: the
// session goes on.
TEST(IdleConnection, HalfCloseKeepsTheSession) {
  ScriptedProducer producer(false);
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  ASSERT_EQ(producer.run(ScriptedProducer::wait_session), 1);
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), 0));
  peer->shutdown_write();
  // Long enough for the library to see the FIN; not a measurement.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(producer.run(ScriptedProducer::status), 1) << producer.host().out();
  EXPECT_EQ(producer.run(ScriptedProducer::post_block), 0);
  EXPECT_TRUE(is_data_message(peer->read(wire::kMessageSize), 1));
  EXPECT_EQ(producer.host().out().find("Data connection lost"), std::string::npos)
      << producer.host().out();
  EXPECT_EQ(producer.quit(), 0) << producer.host().out() << producer.host().err();
}

// The accepted data connection of the host's own process, found by its
// local port and its peer; -1 when there is none.
int data_connection() {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != wire::kDataPort)
      continue;
    length = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &length) == 0) return fd;
  }
  return -1;
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// A peer that vanishes without a reset (power loss, a partition) is found by
// keepalive probes within 15 s of the last traffic.
TEST(IdleConnection, DataConnectionProbesItsPeer) {
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    return ScriptedHost::serve({{"keepalive", [] {
                                   if (!wait_for_session()) return ScriptedHost::Values{0};
                                   const int fd = data_connection();
                                   return ScriptedHost::Values{
                                       1, option(fd, SOL_SOCKET, SO_KEEPALIVE),
                                       option(fd, IPPROTO_TCP, TCP_KEEPIDLE) +
                                           option(fd, IPPROTO_TCP, TCP_KEEPINTVL) *
                                               option(fd, IPPROTO_TCP, TCP_KEEPCNT)};
                                 }}});
  });
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  const auto keepalive = host.run_all("keepalive").value_or(ScriptedHost::Values{});
  ASSERT_EQ(keepalive.size(), 3u);
  ASSERT_EQ(keepalive[0], 1);
  EXPECT_EQ(keepalive[1], 1) << "SO_KEEPALIVE";
  const int seconds = keepalive[2];
  EXPECT_GT(seconds, 0) << "idle time plus all probes";
  EXPECT_LE(seconds, 15) << "idle time plus all probes";
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

}  // namespace
}  // namespace mirvo::test
