// The forked test host: its files, its step channel and its parent's end.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_process.h"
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
    HostProcess host([] {
      std::puts("out");
      return HostProcess::await_step(10s) == 's' ? 0 : 1;
    });
    EXPECT_TRUE(host.wait_for_out("out"));
    EXPECT_EQ(entries_in(dir), 2) << "stdout and stderr of the host belong in TMPDIR";
    host.step();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  EXPECT_EQ(entries_in(dir), 0) << "the host's files outlived it";
  EXPECT_EQ(::rmdir(dir), 0);
}

// A host that polls its channel between other work must see the end of the
// channel as the order to quit, not as one more step.
TEST(HostProcess, ClosedStepChannelReadsAsQuit) {
  HostProcess host([] {
    for (int polls = 0; polls < 6000; ++polls)
      if (HostProcess::await_step(10ms) == HostProcess::quit_step) return 0;
    return 1;
  });
  host.stop_stepping();
  EXPECT_EQ(host.wait_exit(20s), 0) << "the host did not quit";
}

// The host's parent goes away without ending it: the host ends too.
TEST(HostProcess, DiesWithItsParent) {
  // The orphan's files, which nobody unlinks, go to a directory of the test's.
  std::string dir = temp_directory() + "/mirvo-harness-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  HostProcess parent([&]() -> int {
    ::setenv("TMPDIR", dir.c_str(), 1);
    HostProcess orphan([] {
      HostProcess::await_step(60s);
      return 0;
    });
    HostProcess::tell(orphan.pid());
    HostProcess::await_step(10s);
    ::_exit(0);  // no destructor: the orphan is left behind
  });
  const auto orphan = parent.value();
  ASSERT_TRUE(orphan);
  parent.step();
  EXPECT_EQ(parent.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] { return ended(*orphan); }, 10s)) << "the orphaned host lives on";
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}

}  // namespace
}  // namespace mirvo::test
