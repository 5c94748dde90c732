// The forked test host: its files, its command channel and its parent's end.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "scripted_host.h"
#include "temp_file.h"

namespace mirvo::test {
namespace {

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state == "Z";
}

TEST(HostProcess, KeepsItsOutputInTmpdirAndLeavesNothingThere) {
  std::string made = temp_directory() + "/mirvo-harness-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const char *dir = made.c_str();
  ASSERT_EQ(::setenv("TMPDIR", dir, 1), 0);
  {
    ScriptedHost host([] {
      std::puts("out");
      return ScriptedHost::serve({}, 10s);
    });
    EXPECT_TRUE(host.wait_for_out("out"));
    EXPECT_EQ(entries_in(dir), 2) << "stdout and stderr of the host belong in TMPDIR";
    EXPECT_EQ(host.quit(), 0);
  }
  EXPECT_EQ(entries_in(dir), 0) << "the host's files outlived it";
  EXPECT_EQ(::rmdir(dir), 0);
}

// The end of the channel is the order to quit, not one more command; an
// unknown command or a silent test is not.
TEST(HostProcess, ClosedStepChannelReadsAsQuit) {
  ScriptedHost host([] { return ScriptedHost::serve({}); });
  host.hang_up();
  EXPECT_EQ(host.wait_exit(20s), 0) << "the host did not quit";
}

TEST(HostProcess, CommandsAnswerInTurnAndUnknownOnesEndTheHost) {
  ScriptedHost host([] {
    int calls = 0;
    return ScriptedHost::serve({{"count", [&] { return ScriptedHost::Values{++calls}; }},
                                {"pair",
                                 [] {
                                   return ScriptedHost::Values{-1, 1 << 30};
                                 }},
                                {"none", [] { return ScriptedHost::Values{}; }}},
                               5s);
  });
  EXPECT_EQ(host.run("count"), 1);
  EXPECT_EQ(host.run("count"), 2);
  EXPECT_EQ(host.run_all("pair"), (ScriptedHost::Values{-1, 1 << 30}));
  EXPECT_EQ(host.run_all("none"), ScriptedHost::Values{});
  EXPECT_EQ(host.run("none"), std::nullopt) << "no value to answer with";
  host.send("count");
  EXPECT_EQ(host.answer(), 3);
  EXPECT_EQ(host.run("no such command"), std::nullopt);
  EXPECT_EQ(host.wait_exit(), 20);
}

TEST(HostProcess, SilentTestEndsTheHost) {
  ScriptedHost host([] { return ScriptedHost::serve({}, 100ms); });
  EXPECT_EQ(host.wait_exit(), 20);
}

// The host's parent goes away without ending it: the host ends too.
TEST(HostProcess, DiesWithItsParent) {
  // The orphan's files, which nobody unlinks, go to a directory of the test's.
  std::string dir = temp_directory() + "/mirvo-harness-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ScriptedHost parent([&]() -> int {
    ::setenv("TMPDIR", dir.c_str(), 1);
    ScriptedHost orphan([] { return ScriptedHost::serve({}, 60s); });
    const pid_t pid = orphan.pid();
    ScriptedHost::serve({{"orphan", [pid] { return ScriptedHost::Values{pid}; }}}, 10s);
    ::_exit(0);  // no destructor: the orphan is left behind
  });
  const auto orphan = parent.run("orphan");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(parent.quit(), 0);
  EXPECT_TRUE(eventually([&] { return ended(*orphan); }, 10s)) << "the orphaned host lives on";
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}

}  // namespace
}  // namespace mirvo::test
