// The sender thread's command session on the data port, driven by a scripted
// server: replies byte for byte, console lines, connection and thread ends.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// True when every line appears in `text`, each after the one before.
bool in_order(const std::string &text, const std::vector<std::string> &lines) {
  // Each search starts where the last match ended, so repeated entries need repeated output: two
  // equal lines in the list are found only if the text holds two. Other output may stand between
  // matches, and an empty list gives true.
  std::size_t at = 0;
  for (const auto &line : lines) {
    at = text.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

// A host that starts the service and runs until the test lets it go.
ScriptedHost serving_host(int verbose = 1) {
  // The lambda takes a copy of the value, since a reference to the parameter would dangle once
  // this function returns.
  return ScriptedHost([verbose] {
    MIRVOtransferSetVerbose(static_cast<unsigned short>(verbose));
    if (MIRVOtransferInit("session") != 0) return 10;
    return ScriptedHost::serve({});
  });
}

// The NOOP round trip that shows a connection is being served.
::testing::AssertionResult served(Peer &peer, std::uint8_t tail) {
  if (!peer.send(command(wire::kCmdNoop, tail)))
    return ::testing::AssertionFailure() << "NOOP not sent";
  const auto reply = peer.read(wire::kControlSize);
  if (!reply) return ::testing::AssertionFailure() << "no reply to NOOP";
  // A good NOOP reply is the request itself: the first four bytes are zero both ways and the tail
  // comes back unchanged. Callers pass a different tail each time, so a late reply to an earlier
  // command cannot pass for this one.
  Bytes expected = command(wire::kCmdNoop, tail);
  if (*reply != expected) return ::testing::AssertionFailure() << "NOOP reply " << hex(*reply);
  return ::testing::AssertionSuccess();
}

// One row of the command table: the twelve bytes sent, the reply expected, and the console output
// that must and must not follow.
struct CommandCase {
  const char *name;
  Bytes command;
  std::optional<Bytes> reply;  // none: the connection ends without one
  // Console lines that must appear in this order; in_order() allows other output between them.
  std::vector<std::string> lines;
  int verbose = 1;
  std::vector<std::string> absent = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const CommandCase &each, std::ostream *out) { *out << each.name; }

// The command code is byte 3 and bytes 0 to 2 are ignored. A reply starts with its status, 0 for
// OK or 1 for failure in byte 0, followed by bytes 4 to 11 of the command. Codes are printed as
// sign-extended ints, so 0x7f shows as 0x7f but 0x80 as 0xffffff80.
const CommandCase command_cases[] = {
    {"NoopEchoesBytes4To11",
     {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
     Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
     {"TcpRead at location 1: received 0x0\n", "TcpWrite at location 2: sent REPLY_OK\n"}},
    {"NoopIgnoresBytes0To2",
     {0xaa, 0xbb, 0xcc, 0, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7},
     Bytes{0, 0, 0, 0, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7},
     {"TcpRead at location 1: received 0x0\n", "TcpWrite at location 2: sent REPLY_OK\n"}},
    {"InitWithHighBytesSet",
     {0x7f, 0x7f, 0x7f, 0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
     Bytes{0, 0, 0, 0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
     {"TcpRead at location 1: received 0x1\n", "TcpWrite at location 3: sent REPLY_OK\n",
      "Session initialized\n"}},
    {"InitWithVerboseOff",
     command(wire::kCmdInit, 0x44),
     Bytes{0, 0, 0, 0, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44},
     {"Session initialized\n"},
     0,
     {"TcpRead at location 1:", "TcpWrite at location 3:"}},
    {"ReadBeforeInitFails",
     command(wire::kCmdRead, 0x55),
     Bytes{1, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
     {"TcpRead at location 1: received 0x2\n", "TcpWrite at location 4: sent REPLY_FAIL\n"}},
    {"Unknown7fEndsConnection",
     command(0x7f, 0x66),
     std::nullopt,
     {"TcpRead at location 1: received 0x7f\n", "Unknown command code 0x7f\n",
      "Network connection closed\n"}},
    {"Unknown80PrintsNegative",
     command(0x80, 0x77),
     std::nullopt,
     {"TcpRead at location 1: received 0xffffff80\n", "Unknown command code 0xffffff80\n"}},
    {"Unknown03EndsConnection", command(0x03), std::nullopt, {"Unknown command code 0x3\n"}},
};

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, ReplyLinesAndWhatFollows) {
  const CommandCase &each = GetParam();
  ScriptedHost host = serving_host(each.verbose);
  auto peer = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->send(each.command));
  if (each.reply) {
    const auto reply = peer->read(wire::kControlSize);
    ASSERT_TRUE(reply) << host.out();
    EXPECT_EQ(hex(*reply), hex(*each.reply));
    // The tail 0x33 is in none of the table's commands, so this reply can't be a second copy of
    // the first one.
    EXPECT_TRUE(served(*peer, 0x33)) << "the connection stays open";
  } else {
    Bytes extra;
    EXPECT_TRUE(peer->closed_by_library(library_limit, &extra));
    EXPECT_EQ(hex(extra), "") << "no reply";
    // An unknown code ends the connection but not the thread. Only a served second connection
    // shows that, because the listening socket would accept a connection even with the thread
    // gone, as the ExitCommand test relies on.
    auto next = Peer::connect(wire::kDataPort);
    ASSERT_TRUE(next);
    EXPECT_TRUE(served(*next, 0x34)) << "the thread accepts the next connection";
  }
  // Some lines are printed after the reply is sent, such as "Session initialized", so the output
  // is polled instead of checked once.
  EXPECT_TRUE(eventually([&] { return in_order(host.out(), each.lines); })) << host.out();
  // This check comes after the wait on purpose: with "Session initialized" already seen, the lines
  // that verbose mode prints before it would be there by now.
  for (const auto &line : each.absent) EXPECT_EQ(host.out().find(line), std::string::npos) << line;
  EXPECT_EQ(host.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandTable, ::testing::ValuesIn(command_cases),
                         [](const auto &param) { return std::string(param.param.name); });

// Stops every thread of a process we started until thaw().
bool freeze(pid_t pid) {
  // kill() returns once the signal is queued, not when the threads have stopped, hence the polling
  // of each thread's state below.
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return eventually([&] {
    DIR *dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool all_stopped = true;
    while (const dirent *entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The thread name in a stat line is in parentheses and may itself hold spaces or a ')', so
      // the last ')' marks its end. The state letter is two characters on: in "7 (a) b) T 1" that
      // gives T.
      const auto close = text.rfind(')');
      // An empty or cut-off stat text, as when a thread ends between listing and reading, counts
      // as not stopped, and the next poll lists the threads afresh.
      if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T')
        all_stopped = false;
    }
    ::closedir(dir);
    return all_stopped;
  });
}

void thaw(pid_t pid) { ::kill(pid, SIGCONT); }

class ExitCommand : public ::testing::TestWithParam<bool> {};

TEST_P(ExitCommand, EndsTheSenderThread) {
  const bool peer_resets = GetParam();
  ScriptedHost host = serving_host();
  auto peer = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(peer);
  // The answered NOOP shows that the connection has been accepted and is being served before the
  // process is frozen or told to exit.
  ASSERT_TRUE(served(*peer, 0x10));
  const Bytes exit_command = command(0xff, 0x42);
  if (peer_resets) {
    // The reset arrives before the library reads the command, so its reply
    // can only fail.
    ASSERT_TRUE(freeze(host.pid()));
    // The kernel takes in the bytes while the process is stopped, so the command is already queued
    // when the reset follows. Both variants expect it to be read, as the check for 0xffffffff
    // below shows.
    ASSERT_TRUE(peer->send(exit_command));
    peer->reset();
    thaw(host.pid());
    EXPECT_TRUE(host.wait_for_out("TcpWrite error at location 2: code 0x10009\n")) << host.out();
  } else {
    ASSERT_TRUE(peer->send(exit_command));
    const auto reply = peer->read(wire::kControlSize);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), "00 00 00 00 42 42 42 42 42 42 42 42");
    EXPECT_TRUE(peer->closed_by_library());
    EXPECT_TRUE(host.wait_for_out("TcpWrite at location 2: sent REPLY_OK\n"));
  }
  EXPECT_TRUE(host.wait_for_out("TcpRead at location 1: received 0xffffffff\n"));
  EXPECT_TRUE(host.wait_for_out("Network connection closed\n"));

  // The listening socket stays open, so a connection is made, but nobody serves it.
  auto late = Peer::connect(wire::kDataPort, 2s);
  ASSERT_TRUE(late);
  // A served connection would answer this NOOP, which is what gives the silence its meaning.
  ASSERT_TRUE(late->send(command(wire::kCmdNoop)));
  EXPECT_TRUE(late->silent_for(1500ms));
  // Both counts still at 1 mean the thread neither accepted the late connection nor went back to
  // waiting for one.
  EXPECT_EQ(count_of(host.out(), "Network connection established\n"), 1);
  EXPECT_EQ(count_of(host.out(), "Waiting network connection request\n"), 1);
  // The exit command ends the sender thread, not the process around it.
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitCommand, ::testing::Bool(), [](const auto &param) {
  return param.param ? "PeerResetsAfterSending" : "ReplyRead";
});

TEST(SenderThread, SilentServerDisconnectedAfter25Seconds) {
  ScriptedHost host = serving_host(0);
  auto peer = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(peer);
  const auto start = Clock::now();
  EXPECT_TRUE(peer->closed_by_library(40s));
  // The clock starts after connect returns, when the library's own 25 seconds may already be
  // running, so the lower bound is a second less.
  EXPECT_GE(Clock::now() - start, 24s);
  // The host runs with verbose 0, so this also shows that read errors are printed regardless of
  // that setting.
  EXPECT_NE(host.out().find("TcpRead error at location 1: code 0x1000a\n"), std::string::npos)
      << host.out();
  auto next = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(next);
  EXPECT_TRUE(served(*next, 0x35));
  EXPECT_EQ(host.quit(), 0);
}

// Niceness of every thread of a process, from /proc/<pid>/task/*/stat.
std::vector<int> thread_niceness(pid_t pid) {
  std::vector<int> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return found;
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Counting starts after the name, whose spaces would shift the fields. The first word read is
    // field 3, the state, so index 16 is field 19. The loop body is empty because the extraction
    // in the condition does the work.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 0; i <= 16 && fields >> field; ++i) {
    }
    found.push_back(std::stoi(field));  // field 19, nice
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

// The niceness the suite started at: a run under `nice` raises every thread's.
int starting_niceness() {
  // Read once, at the first call; the niceness test makes that call before it starts its host.
  static const int at_start = ::getpriority(PRIO_PROCESS, 0);
  return at_start;
}

// The threads besides the sender keep the starting niceness; the sender's is
// raised by `raised` from there, as far as the kernel's ceiling of 19.
::testing::AssertionResult sender_niceness(pid_t pid, int raised) {
  const int base = starting_niceness();
  // From a base of 0 a rise of 5 gives 5; from a base of 16 it gives 19, not 21.
  const int expected = std::min(base + raised, 19);
  const auto found = thread_niceness(pid);
  // The two counts are separate only while `expected` differs from `base`; if they were equal,
  // each thread would be counted twice.
  const auto others = std::count(found.begin(), found.end(), base);
  const auto sender = std::count(found.begin(), found.end(), expected);
  // With base 0 and a rise of 5, {0, 0, 5} passes: two others and one sender make up all three.
  // {0, 5, 5} fails on the sender count, and {0, 3, 5} because 3 fits neither value.
  if (others + sender == static_cast<long>(found.size()) && sender == 1 && found.size() >= 3)
    return ::testing::AssertionSuccess();
  std::ostringstream shown;
  for (int each : found) shown << each << ' ';
  return ::testing::AssertionFailure()
         << "niceness of the threads: " << shown.str() << "(sender expected at " << expected
         << ", the others at " << base << ")";
}

TEST(SenderThread, NiceAppliedAsGivenBeforeEachWait) {
  // The test goes up by 5 and then by 3, so it needs a base of 11 or less.
  if (starting_niceness() + 8 > 19)
    GTEST_SKIP() << "started at niceness " << starting_niceness()
                 << ": no room below 19 for the sender's niceness to rise by 8";
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    // Set before the service starts, so that the first wait already uses it.
    MIRVOtransferNice(5);
    if (MIRVOtransferInit("nice") != 0) return 10;
    return ScriptedHost::serve({{"nice 3", [] {
                                   MIRVOtransferNice(3);
                                   return ScriptedHost::Values{0};
                                 }}});
  });
  ASSERT_TRUE(host.wait_for_out("Waiting network connection request\n"));
  EXPECT_TRUE(sender_niceness(host.pid(), 5));

  auto peer = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(served(*peer, 1));
  // The new value is given in the middle of a connection, to show that it takes effect only at the
  // next wait.
  ASSERT_EQ(host.run("nice 3"), 0);
  ASSERT_TRUE(served(*peer, 2));
  EXPECT_TRUE(sender_niceness(host.pid(), 5)) << "unchanged while the connection is served";
  peer->close();

  // nice() runs before the line is printed.
  ASSERT_TRUE(eventually(
      [&] { return count_of(host.out(), "Waiting network connection request\n") == 2; }));
  // The value is an increment on the current niceness: 5 + 3 = 8 above the base. Treating 3 as the
  // new level would leave the sender at 3.
  EXPECT_TRUE(sender_niceness(host.pid(), 8)) << "3 applied as it is, not as the difference";

  auto again = Peer::connect(wire::kDataPort);
  ASSERT_TRUE(again);
  ASSERT_TRUE(served(*again, 3));
  again->close();
  ASSERT_TRUE(eventually(
      [&] { return count_of(host.out(), "Waiting network connection request\n") == 3; }));
  // Applying 3 once more at this third wait would have given 11.
  EXPECT_TRUE(sender_niceness(host.pid(), 8)) << "an unchanged value is not applied again";
  EXPECT_EQ(host.quit(), 0);
}

}  // namespace
}  // namespace mirvo::test
