// The control socket below the process: what `mirvod --status` reads, and the
// one line an operator gets when the socket cannot be served or read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "control_socket.h"
#include "temp_file.h"

namespace mirvo::service {
namespace {

using test::TempDir;

// A socket file with nobody behind it, as a killed service leaves it.
void leave_dead_socket(const std::filesystem::path &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so sun_path keeps its terminating
  // NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind() creates the file, and close() does not remove it. Since listen() is never called, a
  // later connect finds a socket that refuses it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
      << std::strerror(errno);
  ::close(fd);
}

TEST(ControlSocket, HandsEveryReaderTheServiceTextAndRemovesItsSocketAsItGoes) {
  TempDir dir("control");
  const auto path = dir.path() / kControlSocketName;
  int asked = 0;
  {
    // The control socket lives only inside this inner block, so that it is destroyed before the
    // check below that its file is gone. The callback holds asked by reference, which is why asked
    // is declared outside.
    auto opened =
        ControlSocket::open(path, [&asked] { return "state " + std::to_string(++asked); });
    ASSERT_TRUE(opened) << opened.error();
    // The counter shows that the callback runs once for each reader: text cached at open would
    // give "state 1" twice.
    for (const char *expected : {"state 1", "state 2"}) {
      const auto text = read_control_socket(path);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, expected);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << path << " left behind";
}

TEST(ControlSocket, TakesOverTheSocketAServiceKilledBeforeItLeft) {
  TempDir dir("control");
  const auto path = dir.path() / kControlSocketName;
  leave_dead_socket(path);
  auto opened = ControlSocket::open(path, [] { return std::string("fresh"); });
  ASSERT_TRUE(opened) << opened.error();
  const auto text = read_control_socket(path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "fresh");
}

// What stands at the socket's path before the service opens it.
enum class AtPath { long_name, plain_file, running_service };

// The expected error is a function of the path, because the temporary directory is not known until
// the test runs.
struct Refusal {
  const char *name;
  AtPath at_path;
  std::string (*error)(const std::filesystem::path &socket);
};

void PrintTo(const Refusal &r, std::ostream *out) { *out << r.name; }

class ControlSocketRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(ControlSocketRefused, SaysWhyInOneLine) {
  const Refusal &r = GetParam();
  TempDir dir("control");
  auto path = dir.path() / kControlSocketName;
  std::unique_ptr<ControlSocket> other;
  // 120 letters and ".sock" make a file name of 125 bytes, more than the 108 that sun_path holds
  // on Linux, however short the temporary directory's path is.
  if (r.at_path == AtPath::long_name) path = dir.path() / (std::string(120, 'd') + ".sock");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service tries the path.
  if (r.at_path == AtPath::plain_file) std::ofstream(path) << "not a socket";
  if (r.at_path == AtPath::running_service) {
    auto first = ControlSocket::open(path, [] { return std::string("first"); });
    ASSERT_TRUE(first) << first.error();
    // Moved out of the if block so that the first service is still answering when the second one
    // tries to open.
    other = std::move(first).value();
  }
  const auto opened = ControlSocket::open(path, [] { return std::string("second"); });
  ASSERT_FALSE(opened) << "a second control socket serves " << path;
  EXPECT_EQ(opened.error(), r.error(path));
  // A refusal must also leave the path alone: if the second open had unlinked or replaced the
  // socket, this read would fail or return "second".
  if (other) {
    const auto text = read_control_socket(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "first") << "the running service lost its socket";
  }
}

std::string too_long(const std::filesystem::path &socket) {
  return "the control socket path " + socket.string() + " is too long for a Unix socket";
}
std::string not_a_socket(const std::filesystem::path &socket) {
  return socket.string() + " exists and is not a socket";
}
std::string already_served(const std::filesystem::path &socket) {
  return "another mirvod already serves " + socket.parent_path().string() + " (" + socket.string() +
         " answers)";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ControlSocketRefused,
    ::testing::Values(Refusal{"TooLongForAUnixSocket", AtPath::long_name, too_long},
                      Refusal{"NotASocket", AtPath::plain_file, not_a_socket},
                      Refusal{"AnotherServiceAnswers", AtPath::running_service, already_served}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(ControlSocket, ReadingWhereNoServiceRunsSaysSoWithTheSystemsReason) {
  TempDir dir("control");
  const auto path = dir.path() / kControlSocketName;
  // The directory exists but holds no socket file, so the system's reason is ENOENT.
  const auto never_started = read_control_socket(path);
  ASSERT_FALSE(never_started) << *never_started;
  EXPECT_EQ(never_started.error(),
            "no mirvod answers on " + path.string() + ": No such file or directory");
  EXPECT_EQ(never_started.status().error_number, ENOENT);

  // Now the file is there with no listener behind it, so the same read fails with ECONNREFUSED
  // instead.
  leave_dead_socket(path);
  const auto killed = read_control_socket(path);
  ASSERT_FALSE(killed) << *killed;
  EXPECT_EQ(killed.error(), "no mirvod answers on " + path.string() + ": Connection refused");
  EXPECT_EQ(killed.status().error_number, ECONNREFUSED);
}

}  // namespace
}  // namespace mirvo::service
