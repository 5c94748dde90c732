// The producer on one host of a bridge, its servers on others, and the link
// between them partitioned, lossy or reset: the host lives, what the server
// received is what the producer was told went out, and the next server is
// served.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "fault_host.h"
#include "testbed.h"
#include "wire_protocol.h"

namespace mirvo::test::faults {
namespace {

using Clock = std::chrono::steady_clock;
using Got = MessageReader::Got;

constexpr int producer = 1, server = 2, other = 3;

class AcrossNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    bed_ = Testbed::create(3, &why, &skip);
    if (!bed_ && skip) GTEST_SKIP() << why;
    ASSERT_TRUE(bed_) << why;
    Testbed::Inside in(*bed_, producer);
    ASSERT_TRUE(in.ok());
    host_ = std::make_unique<FaultHost>(ProducerOptions{.across_sessions = true});
    Testbed::Inside at(*bed_, server);
    idle_ = warm_up(*host_, to_producer);
  }

  // CMD_INIT and CMD_READ from host `from`.
  std::optional<Peer> stream_from(int from) {
    Testbed::Inside in(*bed_, from);
    return start_streaming(library_limit, to_producer);
  }

  std::optional<Bytes> bye_from(int from) {
    Testbed::Inside in(*bed_, from);
    return say_bye(wire::kCmdNoop, library_limit, to_producer);
  }

  // Reads n blocks of the running stream.
  static void read_blocks(MessageReader &reader, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(reader.next(), Got::block) << reader.problem();
  }

  bool wait_status(int status, Millis limit) {
    return eventually(
        [&] {
          const auto now = host_->progress();
          return now && now->status == status;
        },
        limit);
  }

  // The producer's view of every session, then a whole session on both
  // ports from host `from` and the idle counts back.
  void expect_matches_and_healthy(const std::vector<Session> &sessions, int from) {
    const auto view = host_->halt();
    ASSERT_TRUE(view) << "the producer's threads did not end";
    EXPECT_TRUE(matches_producer(*view, sessions));
    Testbed::Inside in(*bed_, from);
    expect_healthy(*host_, idle_, to_producer);
  }

  const std::string producer_address = Testbed::address(producer);
  const char *const to_producer = producer_address.c_str();
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<FaultHost> host_;
  Counts idle_;
};

// Partitioned while blocks flow, the sender's write gets nowhere for its 25 s
// and ends the session; healed, a server on another host is served.
TEST_F(AcrossNetwork, PartitionMidStreamEndsTheSessionByTheWriteTimeOut) {
  auto first = stream_from(server);
  ASSERT_TRUE(first);
  host_->go();
  MessageReader reader(*first);
  read_blocks(reader, 200);
  ASSERT_TRUE(bed_->partition(producer));
  const auto cut = Clock::now();
  EXPECT_TRUE(wait_status(0, 60s)) << "the session outlived the partition";
  EXPECT_GE(Clock::now() - cut, 15s) << "the write gave up early";
  EXPECT_TRUE(host_->process().wait_for_out("TcpWrite error at location 6: code 0x1000a\n"))
      << host_->process().out();
  ASSERT_TRUE(bed_->heal(producer));
  // What sat in the buffers when the link went is lost with the connection.
  Session cut_short = reader.session();
  cut_short.may_miss = Session::any_number;
  first->close();

  auto second = stream_from(other);
  ASSERT_TRUE(second) << "no session after the heal";
  MessageReader next(*second);
  read_blocks(next, 50);
  ASSERT_TRUE(bye_from(other));
  EXPECT_TRUE(next.drain()) << next.problem();
  expect_matches_and_healthy({cut_short, next.session()}, other);
}

enum class Vanishing {
  partition_when_all_is_acknowledged,
  partition_with_a_block_on_the_way,
  reset
};

struct VanishingCase {
  const char *name;
  Vanishing how;
};

void PrintTo(const VanishingCase &c, std::ostream *out) { *out << c.name; }

class IdleServerVanishes : public AcrossNetwork,
                           public ::testing::WithParamInterface<VanishingCase> {};

// No block is due, so no write can fail: the host must notice a dead data
// connection by itself, and serve the next connection as a data connection,
// not as a bye.
TEST_P(IdleServerVanishes, TheHostNoticesWithin15SecondsAndServesTheNextServer) {
  auto peer = stream_from(server);
  ASSERT_TRUE(peer);
  ASSERT_EQ(host_->run(Step::wait_session), 1);
  MessageReader reader(*peer);
  const auto post = [&] {
    const auto posted = host_->run_all(Step::post_one);
    ASSERT_TRUE(posted && posted->size() == 2);
    ASSERT_EQ(posted->back(), 0);
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(post());
    ASSERT_EQ(reader.next(), Got::block) << reader.problem();
  }
  switch (GetParam().how) {
    case Vanishing::partition_when_all_is_acknowledged:
      // The server's last acknowledgements reach the producer first.
      ASSERT_TRUE(peer->silent_for(500ms));
      ASSERT_TRUE(bed_->partition(server));
      break;
    case Vanishing::partition_with_a_block_on_the_way:
      ASSERT_TRUE(bed_->partition(server));
      ASSERT_NO_FATAL_FAILURE(post());
      break;
    case Vanishing::reset: peer->reset(); break;
  }
  EXPECT_TRUE(wait_status(0, library_limit))
      << "MIRVOtransferStatus still reads 1 after " << library_limit.count() << " ms";
  ASSERT_TRUE(bed_->heal(server));
  peer->close();
  Testbed::Inside in(*bed_, other);
  expect_healthy(*host_, idle_, to_producer);
}

INSTANTIATE_TEST_SUITE_P(
    Network, IdleServerVanishes,
    ::testing::Values(VanishingCase{"PartitionWhenAllIsAcknowledged",
                                    Vanishing::partition_when_all_is_acknowledged},
                      VanishingCase{"PartitionWithABlockOnTheWay",
                                    Vanishing::partition_with_a_block_on_the_way},
                      VanishingCase{"Reset", Vanishing::reset}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A bye from a host that is not the data peer's is refused and the session
// streams on; the data peer's own bye ends it.
TEST_F(AcrossNetwork, ByeFromASecondHostIsRefusedTheDataPeersEndsTheSession) {
  auto peer = stream_from(server);
  ASSERT_TRUE(peer);
  host_->go();
  MessageReader reader(*peer);
  read_blocks(reader, 50);
  EXPECT_FALSE(bye_from(other)) << "a stranger's bye was answered";
  EXPECT_TRUE(host_->process().wait_for_out("ByeHandler refused connection from " +
                                            Testbed::address(other)))
      << host_->process().out();
  read_blocks(reader, 50);
  const auto reply = bye_from(server);
  ASSERT_TRUE(reply) << "the data peer's bye was not answered";
  EXPECT_EQ(hex(*reply), "00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(reader.drain()) << reader.problem();

  auto next_peer = stream_from(other);
  ASSERT_TRUE(next_peer);
  MessageReader next(*next_peer);
  read_blocks(next, 20);
  ASSERT_TRUE(bye_from(other));
  EXPECT_TRUE(next.drain()) << next.problem();
  expect_matches_and_healthy({reader.session(), next.session()}, server);
}

// The address service hands its text to any host that asks, one after the
// other.
TEST_F(AcrossNetwork, AddressServiceAnswersRemoteHosts) {
  for (const int from : {server, other, server}) {
    Testbed::Inside in(*bed_, from);
    const auto record = address_exchange(library_limit, to_producer);
    ASSERT_TRUE(record) << "no whole exchange from " << Testbed::address(from);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record->data())), "faults-producer");
  }
  // The line follows the close that ends each exchange.
  EXPECT_TRUE(eventually([&] {
    return count_of(host_->process().out(), "Supplied address faults-producer to MIRVO server") ==
           4;
  })) << "not one line an exchange";
  Testbed::Inside in(*bed_, other);
  expect_healthy(*host_, idle_, to_producer);
}

// With 1 % of the frames lost each way, TCP retransmits: every block arrives
// whole and in order. The throughput is recorded, not judged.
TEST_F(AcrossNetwork, OnePercentLossCorruptsNothing) {
  constexpr int blocks = 3000;
  auto peer = stream_from(server);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(bed_->loss(producer, 1));
  host_->go();
  MessageReader reader(*peer);
  const auto start = Clock::now();
  read_blocks(reader, blocks);
  const std::chrono::duration<double> took = Clock::now() - start;
  ASSERT_TRUE(bye_from(server));
  EXPECT_TRUE(reader.drain()) << reader.problem();
  ASSERT_TRUE(bed_->heal(producer));
  const double mib_per_s = blocks * double(wire::kPayloadSize) / (1 << 20) / took.count();
  RecordProperty("blocks", blocks);
  RecordProperty("MiB_per_s", std::to_string(mib_per_s));
  std::printf("1 %% loss each way: %d blocks in %.3f s, %.1f MiB/s\n", blocks, took.count(),
              mib_per_s);
  expect_matches_and_healthy({reader.session()}, server);
}

}  // namespace
}  // namespace mirvo::test::faults
