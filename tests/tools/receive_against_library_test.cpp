// mirvo-receive against the real library, driven by a test producer that
// can number its blocks wrongly or damage one on purpose.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "block_stamp.h"
#include "library_producer.h"
#include "peer.h"
#include "receiver_run.h"
#include "temp_file.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

std::string receiver_report(const ReceiverRun &run) {
  return "status " + std::to_string(run.status) + ", stderr:\n" + run.err;
}

struct VerifyCase {
  const char *name;
  Plan plan;
  int status;
  const char *counts;
};

std::ostream &operator<<(std::ostream &out, const VerifyCase &c) { return out << c.name; }

class ReceiverVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(ReceiverVerify, CountsWhatTheProducerDidWrong) {
  const VerifyCase &c = GetParam();
  auto producer = start_producer(c.plan);
  const auto run = run_receiver({"--verify", "--wait", "10"});
  EXPECT_EQ(run.status, c.status) << receiver_report(run);
  EXPECT_NE(run.err.find(c.counts), std::string::npos) << receiver_report(run);
  EXPECT_NE(run.err.find("received " + std::to_string(c.plan.sequences.size()) + " blocks"),
            std::string::npos)
      << receiver_report(run);
  EXPECT_NE(run.err.find("ended by the producer's end-of-data message"), std::string::npos)
      << receiver_report(run);
  EXPECT_NE(run.err.find("producer address: \"test-producer\""), std::string::npos)
      << receiver_report(run);
  EXPECT_EQ(producer->run("accepted", 10s), static_cast<int>(c.plan.sequences.size()));
}

Plan skipping(std::uint64_t missing) {
  Plan plan = in_order(20);
  plan.sequences.erase(plan.sequences.begin() + static_cast<long>(missing));
  return plan;
}

Plan with_sequences(std::vector<std::uint64_t> sequences) {
  Plan plan;
  plan.sequences = std::move(sequences);
  return plan;
}

Plan damaging(int index) {
  Plan plan = in_order(20);
  plan.damaged = index;
  return plan;
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverVerify,
    ::testing::Values(VerifyCase{"Clean", in_order(20), 0,
                                 "verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt"},
                      VerifyCase{"SkippedBlock", skipping(7), 1,
                                 "not verified: 1 lost, 0 duplicated, 0 reordered, 0 corrupt"},
                      VerifyCase{"DuplicatedBlock", with_sequences({0, 1, 2, 3, 3, 4, 5}), 1,
                                 "not verified: 0 lost, 1 duplicated, 0 reordered, 0 corrupt"},
                      VerifyCase{"SwappedBlocks", with_sequences({0, 1, 3, 2, 4, 5}), 1,
                                 "not verified: 0 lost, 0 duplicated, 1 reordered, 0 corrupt"},
                      VerifyCase{"CorruptedBlock", damaging(5), 1,
                                 "not verified: 0 lost, 0 duplicated, 0 reordered, 1 corrupt"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct LimitCase {
  const char *name;
  std::vector<std::string> args;
  const char *ending;
  Millis interrupt_after{0};
};

std::ostream &operator<<(std::ostream &out, const LimitCase &c) { return out << c.name; }

class ReceiverLimit : public ::testing::TestWithParam<LimitCase> {};

// The receiver stops on its own and ends the session with a bye: the
// library then refuses the producer's next block.
TEST_P(ReceiverLimit, EndsTheSessionWithABye) {
  const LimitCase &c = GetParam();
  const std::string out =
      ::testing::TempDir() + "mirvo-receive-" + c.name + "-" + std::to_string(::getpid());
  std::remove(out.c_str());
  Plan plan = in_order(100000);
  plan.close_at_end = false;
  plan.pause = 2ms;
  auto producer = start_producer(plan);
  std::vector<std::string> args{"--verify", "--wait", "10", "--out", out};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto run = run_receiver(args, 30s, c.interrupt_after);
  EXPECT_EQ(run.status, 0) << receiver_report(run);
  EXPECT_NE(run.err.find(c.ending), std::string::npos) << receiver_report(run);
  EXPECT_NE(run.err.find("0 lost, 0 duplicated, 0 reordered, 0 corrupt"), std::string::npos)
      << receiver_report(run);

  const auto accepted = producer->run("accepted", 20s);
  ASSERT_TRUE(accepted.has_value()) << "the producer was not stopped by the bye";
  EXPECT_LT(*accepted, 100000);

  std::ifstream file(out, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
  ASSERT_GT(bytes.size(), 0u) << receiver_report(run);
  ASSERT_EQ(bytes.size() % wire::kPayloadSize, 0u);
  for (std::size_t at = 0, sequence = 0; at < bytes.size(); at += wire::kPayloadSize, ++sequence) {
    const auto stamp = tools::check_block(bytes.data() + at);
    ASSERT_TRUE(stamp.intact && stamp.sequence == sequence)
        << "payload " << sequence << " in " << out;
  }
  if (c.args == std::vector<std::string>{"--blocks", "50"}) {
    EXPECT_EQ(bytes.size(), 50u * wire::kPayloadSize);
  } else {
    // A time limit or a signal loses nothing: the blocks the producer sent
    // before it saw the bye are in the file too.
    EXPECT_EQ(static_cast<std::size_t>(*accepted), bytes.size() / wire::kPayloadSize)
        << receiver_report(run);
  }
  std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverLimit,
    ::testing::Values(LimitCase{"Blocks", {"--blocks", "50"}, "received 50 blocks"},
                      LimitCase{"Seconds", {"--seconds", "1"}, "ended by a bye after 1 s"},
                      LimitCase{"Interrupt", {}, "ended by a bye after an interrupt", 3500ms}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A full disk under --out ends the run with status 1, the cause and how many
// blocks reached the file, which keeps whole blocks only. The tmpfs (ten
// pages) takes two blocks and half of the third.
TEST(ReceiverOut, FullDiskFailsWithTheBlocksWrittenAndNoHalfBlock) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary folder";
  if (::unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "cannot make a private mount namespace (needs root): " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=40k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const std::string out = dir.path() / "payloads";
  auto producer = start_producer(in_order(5));
  const auto run = run_receiver({"--verify", "--wait", "10", "--out", out});
  struct stat st {};
  const bool stated = ::stat(out.c_str(), &st) == 0;
  ::umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_EQ(run.status, 1) << receiver_report(run);
  EXPECT_NE(
      run.err.find("cannot write to " + out + ": No space left on device (2 blocks written whole)"),
      std::string::npos)
      << receiver_report(run);
  EXPECT_EQ(run.err.find("verified:"), std::string::npos) << receiver_report(run);
  ASSERT_TRUE(stated);
  EXPECT_EQ(st.st_size, static_cast<off_t>(2 * wire::kPayloadSize))
      << "the file holds " << st.st_size << " bytes, expected 2 whole blocks of "
      << wire::kPayloadSize;
}

// An --out that cannot be made ends the run with status 1 and the system's
// reason, before the first block is taken from the producer.
struct UnopenableOut {
  const char *name;
  const char *file;   // inside the temporary folder
  bool exists;        // made before the run
  const char *error;  // PATH for the file's path
};

std::ostream &operator<<(std::ostream &out, const UnopenableOut &c) { return out << c.name; }

class ReceiverOutRefused : public ::testing::TestWithParam<UnopenableOut> {};

TEST_P(ReceiverOutRefused, EndsWithStatusOneAndTheCause) {
  const UnopenableOut &c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary folder";
  const std::string out = dir.path() / c.file;
  if (c.exists) std::ofstream(out) << "an earlier run";
  const auto run = run_receiver({"--no-address", "--wait", "10", "--out", out});
  std::string expected = c.error;
  expected.replace(expected.find("PATH"), 4, out);
  EXPECT_EQ(run.status, 1) << receiver_report(run);
  EXPECT_NE(run.err.find("mirvo-receive: " + expected + "\n"), std::string::npos)
      << "expected \"" << expected << "\"; " << receiver_report(run);
  EXPECT_EQ(run.err.find("received"), std::string::npos) << receiver_report(run);
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReceiverOutRefused,
    ::testing::Values(UnopenableOut{"PlainFileInAMissingFolder", "missing/payloads", false,
                                    "cannot open PATH: No such file or directory"},
                      UnopenableOut{"Hdf5FileInAMissingFolder", "missing/payloads.h5", false,
                                    "cannot create PATH: No such file or directory"},
                      UnopenableOut{"Hdf5FileThatExists", "payloads.h5", true,
                                    "cannot create PATH: File exists"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(ReceiverExit, CmdExitLeavesTheDataPortUnserved) {
  Plan plan = in_order(1000000);
  plan.close_at_end = false;
  auto producer = start_producer(plan);
  const auto run = run_receiver({"--blocks", "5", "--exit", "--no-address", "--wait", "10"});
  EXPECT_EQ(run.status, 0) << receiver_report(run);
  EXPECT_NE(run.err.find("CMD_EXIT acknowledged"), std::string::npos) << receiver_report(run);
  EXPECT_EQ(run.err.find("producer address"), std::string::npos) << receiver_report(run);
  ASSERT_TRUE(producer->run("accepted", 20s).has_value());

  // The listening socket stays open, so the connection is made, but no
  // sender thread reads the command any more.
  auto peer = Peer::connect(3001, 5s);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(peer->send(command(wire::kCmdInit)));
  EXPECT_FALSE(peer->read(12, 2s).has_value());
  EXPECT_EQ(count_of(producer->out(), "Supplied address"), 0);
  producer->quit();
}

// A quote in the text would end the quoted address early.
TEST(ReceiverAddress, ShowsNonPrintingBytesAndQuotesEscaped) {
  auto producer = start_producer(in_order(1), "lab \"7\"\tbench\\2");
  const auto run = run_receiver({"--wait", "10"});
  EXPECT_EQ(run.status, 0) << receiver_report(run);
  EXPECT_NE(run.err.find("producer address: \"lab \\x227\\x22\\x09bench\\x5c2\""),
            std::string::npos)
      << receiver_report(run);
}

}  // namespace
}  // namespace mirvo::test
