// One mirvo-receive on its own host draining eight producer hosts across a
// bridge, one of which breaks off mid-message.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_producer.h"
#include "library_producer.h"
#include "receiver_run.h"
#include "stamped_stream.h"
#include "testbed.h"

namespace mirvo::test {
namespace {

constexpr int kProducers = 8;
constexpr int kBad = 5;  // a fake producer that closes inside block 100
constexpr int kReceiver = kProducers + 1;
constexpr int kBlocks = 300;

TEST(ReceiverFanInAcrossHosts, EveryGoodProducerIsVerifiedToTheEndAndTheBadOneNamed) {
  std::string why;
  bool skip = false;
  const auto bed = Testbed::create(kReceiver, &why, &skip);
  if (!bed && skip) GTEST_SKIP() << why;
  ASSERT_TRUE(bed) << why;

  std::vector<std::unique_ptr<ScriptedHost>> producers(kProducers + 1);
  std::unique_ptr<FakeProducer> bad;
  std::vector<std::string> args{"--no-address", "--verify", "--wait", "20", "--timeout", "10"};
  // The fake producer's thread starts after the forks: a child forked beside
  // a running thread may inherit a lock that thread held.
  for (int host = 1; host <= kProducers; ++host) {
    args.insert(args.end(), {"--host", Testbed::address(host)});
    if (host == kBad) continue;
    Testbed::Inside in(*bed, host);
    ASSERT_TRUE(in.ok());
    producers[host] = start_producer(in_order(kBlocks));
  }
  {
    Testbed::Inside in(*bed, kBad);
    ASSERT_TRUE(in.ok());
    bad = std::make_unique<FakeProducer>(3001, streams_stamped(100, 5000), "0.0.0.0");
  }

  ReceiverRun run;
  {
    Testbed::Inside in(*bed, kReceiver);
    ASSERT_TRUE(in.ok());
    run = run_receiver(args, 60s);
  }
  EXPECT_EQ(run.status, 1) << run.err;
  for (int host = 1; host <= kProducers; ++host) {
    const std::string prefix = "mirvo-receive: " + Testbed::address(host) + ": ";
    if (host == kBad) {
      EXPECT_NE(run.err.find(prefix + "the producer closed the connection in the middle of a "
                                      "data message (5000 of 16384 bytes)"),
                std::string::npos)
          << run.err;
      continue;
    }
    EXPECT_NE(run.err.find(prefix + "received 300 blocks"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(prefix + "verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(producers[host]->run("accepted", 20s), kBlocks) << "host " << host;
  }
  EXPECT_NE(run.err.find("mirvo-receive: 2200 blocks from 8 producers, "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; 7 passed, 1 failed: " + Testbed::address(kBad) + "\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace mirvo::test
