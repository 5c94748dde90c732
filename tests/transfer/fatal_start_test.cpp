// Start-up errors that end the host: a listening socket that cannot be made,
// because another program holds the port or MIRVO_LISTEN names no address
// this host can listen on. Before the exit, the line with the reason goes to
// standard output, standard error (where a host that sends its output to
// /dev/null still shows it) and the host's message service (its log).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "mirvotransfer.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

// A listening thread of the library and the line it ends with.
struct Listener {
  const char *thread;
  int port;
  const char *fatal_line;
};

constexpr Listener kDataListener{"Thread_Send", wire::kDataPort,
                                 "TCP/IP server socket creation failed, error 0x10003\n"};
constexpr Listener kAddressListener{"AddrHandler", wire::kAddressPort,
                                    "Fatal error 0x10003 on TcpOpen() in AddrHandler\n"};

// Which listener fails: a setting both meet fails both, and either may end
// the process first.
enum class Fails { data_port, address_port, either };

struct FatalStart {
  const char *name;
  int taken_port;      // held by the test before the host starts; 0: none
  const char *listen;  // MIRVO_LISTEN; nullptr: unset
  Fails fails;
  // The reason after "<thread> cannot listen on ", "<port>" standing for
  // the failing thread's port.
  const char *reason;
  int status;
};

void PrintTo(const FatalStart &each, std::ostream *out) { *out << each.name; }

std::vector<Listener> listeners(Fails fails) {
  switch (fails) {
    case Fails::data_port: return {kDataListener};
    case Fails::address_port: return {kAddressListener};
    case Fails::either: break;
  }
  return {kDataListener, kAddressListener};
}

std::string reason_line(const Listener &listener, std::string_view reason) {
  std::string line = std::string(listener.thread) + " cannot listen on " + std::string(reason);
  const auto at = line.find("<port>");
  return line.replace(at, 6, std::to_string(listener.port));
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A listening socket on `port` of every local address; -1 on failure.
int hold_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(fd, 5) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FatalStartTest : public ::testing::TestWithParam<FatalStart> {};

TEST_P(FatalStartTest, EndsTheProcessWithTheReason) {
  const FatalStart &param = GetParam();
  int held = -1;
  if (param.taken_port != 0) {
    held = hold_port(param.taken_port);
    ASSERT_GE(held, 0) << "port " << param.taken_port << ": " << std::strerror(errno);
  }
  const char *listen = param.listen;
  ScriptedHost host([listen] {
    if (listen != nullptr) ::setenv("MIRVO_LISTEN", listen, 1);
    MIRVOtransferSetVerbose(0);
    MIRVOtransferInit("fatal");
    ScriptedHost::serve({}, 20s);
    return 0;
  });
  EXPECT_EQ(host.wait_exit(20s), param.status) << host.out();
  const std::string out = host.out();
  const std::string err = host.err();
  std::string expected;
  bool reported = false;
  for (const Listener &each : listeners(param.fails)) {
    const std::string reason = reason_line(each, param.reason);
    expected += "\n  " + reason;
    reported = reported || (contains(out, each.fatal_line) && contains(out, reason + "\n") &&
                            contains(err, reason + "\n") &&
                            contains(err, "msgDefineMessage(0, 11, 5, 0, \"" + reason + "\")\n"));
  }
  EXPECT_TRUE(reported) << "expected on stdout with its thread's fatal line, on stderr and at "
                           "the message service, one of:"
                        << expected << "\nstdout:\n"
                        << out << "stderr:\n"
                        << err;
  if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, FatalStartTest,
    ::testing::Values(
        FatalStart{"DataPortTaken", wire::kDataPort, nullptr, Fails::data_port,
                   "0.0.0.0:<port>: Address already in use", 1},
        FatalStart{"AddressPortTaken", wire::kAddressPort, nullptr, Fails::address_port,
                   "0.0.0.0:<port>: Address already in use", 1},
        FatalStart{"ListenNotAnAddress", 0, "daq-7", Fails::either,
                   "port <port>: MIRVO_LISTEN \"daq-7\" is not an IPv4 address", 1},
        FatalStart{"ListenName", 0, "localhost", Fails::either,
                   "port <port>: MIRVO_LISTEN \"localhost\" is not an IPv4 address", 1},
        FatalStart{"ListenOctetOutOfRange", 0, "127.0.0.300", Fails::either,
                   "port <port>: MIRVO_LISTEN \"127.0.0.300\" is not an IPv4 address", 1},
        FatalStart{"ListenNotLocal", 0, "192.0.2.1", Fails::either,
                   "192.0.2.1:<port>: Cannot assign requested address", 1},
        FatalStart{"ListenBroadcast", 0, "255.255.255.255", Fails::either,
                   "port <port>: MIRVO_LISTEN \"255.255.255.255\" is a broadcast address", 1},
        FatalStart{"ListenLoopbackBroadcast", 0, "127.255.255.255", Fails::either,
                   "port <port>: MIRVO_LISTEN \"127.255.255.255\" is a broadcast address", 1},
        FatalStart{"ListenMulticast", 0, "224.0.0.1", Fails::either,
                   "port <port>: MIRVO_LISTEN \"224.0.0.1\" is a multicast address", 1},
        FatalStart{"ListenMulticastLast", 0, "239.255.255.255", Fails::either,
                   "port <port>: MIRVO_LISTEN \"239.255.255.255\" is a multicast address", 1},
        FatalStart{"ListenReserved", 0, "240.0.0.1", Fails::either,
                   "port <port>: MIRVO_LISTEN \"240.0.0.1\" is a reserved address", 1},
        FatalStart{"ListenUnspecified", 0, "0.0.0.0", Fails::either,
                   "port <port>: MIRVO_LISTEN \"0.0.0.0\" is the unspecified address (unset it "
                   "to listen on every address)",
                   1}),
    [](const auto &each) { return std::string(each.param.name); });

}  // namespace
}  // namespace mirvo::test
