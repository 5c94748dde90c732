// Options by name: a refused name or value is an argument error with its
// cause and leaves every option as it was, however far out of an int's
// range the value lies.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fake_producer.h"
#include "rx_handle.h"
#include "wire_protocol.h"

namespace mirvo::test {
namespace {

// A time-out of 200 ms reads as "0.2 s" in the last check. Were a refused value of 4294967596 cut
// to 300 and kept, that text would say 0.3 s instead.
constexpr int kTimeoutMs = 200;
constexpr int kReceiveBuffer = 32768;

struct RefusedCase {
  const char *name;
  // Null in the NoName row, which asks for the error about a missing name.
  const char *option;
  std::int64_t value;
  // The whole text after the "last error MIRVO_RX_ERR_ARGS: " prefix; the test compares for
  // equality, so a change of wording in the library has to be made here too.
  const char *cause;
};

std::ostream &operator<<(std::ostream &out, const RefusedCase &c) { return out << c.name; }

class RefusedOption : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOption, IsAnArgumentErrorAndChangesNothing) {
  const RefusedCase &c = GetParam();
  // After the handshake and 12 more bytes the producer sends nothing and waits up to 10 s for
  // another byte. The open but silent connection is what lets the receive below run into its
  // time-out.
  FakeProducer producer(wire::kDataPort, [](int fd) {
    if (answer_init(fd) && receive_bytes(fd, 12)) receive_bytes(fd, 1, 10s);
  });
  // The handle starts at ten seconds, so a 0.2 s time-out later can only come from the option set
  // next.
  RxHandle rx(10000);
  ASSERT_EQ(result_name(mirvo_rx_set_option(rx, MIRVO_RX_OPT_TIMEOUT, kTimeoutMs)), "MIRVO_RX_OK")
      << rx.why();
  ASSERT_EQ(result_name(mirvo_rx_set_option(rx, MIRVO_RX_OPT_RECEIVE_BUFFER, kReceiveBuffer)),
            "MIRVO_RX_OK")
      << rx.why();

  EXPECT_EQ(result_name(mirvo_rx_set_option(rx, c.option, c.value)), "MIRVO_RX_ERR_ARGS");
  EXPECT_EQ(rx.why(), std::string("last error MIRVO_RX_ERR_ARGS: ") + c.cause);

  // What was set before still holds: an int64 cut to an int would not.
  ASSERT_EQ(result_name(mirvo_rx_connect(rx)), "MIRVO_RX_OK") << rx.why();
  int size = 0;
  socklen_t length = sizeof size;
  // The size is read from the connected socket itself, which shows what the connect applied and
  // not merely what the handle remembers.
  ASSERT_EQ(::getsockopt(mirvo_rx_fd(rx), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_EQ(size, 2 * kReceiveBuffer) << "SO_RCVBUF (Linux doubles what was asked for)";
  ASSERT_EQ(result_name(mirvo_rx_start(rx)), "MIRVO_RX_OK") << rx.why();
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  EXPECT_EQ(result_name(mirvo_rx_receive(rx, buffer.data(), buffer.size(), nullptr)),
            "MIRVO_RX_ERR_TIMEOUT");
  EXPECT_NE(rx.why().find("timed out after 0.2 s"), std::string::npos) << rx.why();
}

// The sum is 4294967596. Its low 32 bits are 300, a valid setting for both options, so a range
// check made after narrowing would accept it.
constexpr std::int64_t kBeyondInt = (std::int64_t{1} << 32) + 300;  // 300 when cut to an int

INSTANTIATE_TEST_SUITE_P(
    RxLibrary, RefusedOption,
    ::testing::Values(
        RefusedCase{"UnknownName", "recv_timeout", 5,
                    "no option \"recv_timeout\" (options: timeout_ms, receive_buffer)"},
        RefusedCase{"NoName", nullptr, 5, "no option name (options: timeout_ms, receive_buffer)"},
        RefusedCase{"NegativeTimeout", MIRVO_RX_OPT_TIMEOUT, -5,
                    "option timeout_ms takes milliseconds from 0 to 2147483647, not -5"},
        RefusedCase{"TimeoutBeyondAnInt", MIRVO_RX_OPT_TIMEOUT, kBeyondInt,
                    "option timeout_ms takes milliseconds from 0 to 2147483647, not 4294967596"},
        RefusedCase{"NegativeReceiveBuffer", MIRVO_RX_OPT_RECEIVE_BUFFER,
                    std::numeric_limits<std::int64_t>::min(),
                    "option receive_buffer takes bytes from 0 to 2147483647, not "
                    "-9223372036854775808"},
        RefusedCase{"ReceiveBufferBeyondAnInt", MIRVO_RX_OPT_RECEIVE_BUFFER, kBeyondInt,
                    "option receive_buffer takes bytes from 0 to 2147483647, not 4294967596"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::test
