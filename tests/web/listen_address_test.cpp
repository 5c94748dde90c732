// Where the HTTP endpoint may be told to listen, and what it says otherwise.
#include <gtest/gtest.h>

#include <ostream>

#include "listen_address.h"

namespace mirvo::web {
namespace {

struct AddressCase {
  const char *text;
  const char *host;  // nullptr: refused
  int port;
  const char *error;
};

void PrintTo(const AddressCase &c, std::ostream *out) { *out << '"' << c.text << '"'; }

class ListenAddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressText, IsTakenExactlyOrRefusedWithWhy) {
  const AddressCase &c = GetParam();
  const auto address = parse_listen_address(c.text);
  if (c.host == nullptr) {
    EXPECT_FALSE(address) << address->text();
    EXPECT_EQ(address.error(), "\"" + std::string(c.text) + "\": " + c.error);
    return;
  }
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->host, c.host);
  EXPECT_EQ(address->port, c.port);
  EXPECT_EQ(address->text(), c.text);
}

constexpr const char *kNeedsAddress =
    "needs an IPv4 address, or an IPv6 address in brackets, before the port";
constexpr const char *kNeedsPort = "needs a port from 1 to 65535 after the address";

INSTANTIATE_TEST_SUITE_P(Texts, ListenAddressText,
                         ::testing::Values(AddressCase{"127.0.0.1:9464", "127.0.0.1", 9464, ""},
                                           AddressCase{"0.0.0.0:1", "0.0.0.0", 1, ""},
                                           AddressCase{"[::1]:65535", "::1", 65535, ""},
                                           AddressCase{"localhost:9464", nullptr, 0, kNeedsAddress},
                                           AddressCase{"::1:9464", nullptr, 0, kNeedsAddress},
                                           AddressCase{"[::1]", nullptr, 0, kNeedsAddress},
                                           AddressCase{":9464", nullptr, 0, kNeedsAddress},
                                           AddressCase{"127.0.0.1:0", nullptr, 0, kNeedsPort},
                                           AddressCase{"127.0.0.1:65536", nullptr, 0, kNeedsPort},
                                           AddressCase{"127.0.0.1:94x", nullptr, 0, kNeedsPort},
                                           AddressCase{"127.0.0.1:", nullptr, 0, kNeedsPort},
                                           AddressCase{"127.0.0.1:+80", nullptr, 0, kNeedsPort},
                                           AddressCase{
                                               "127.0.0.1", nullptr, 0,
                                               "needs ADDRESS:PORT, such as \"127.0.0.1:9464\""}));

}  // namespace
}  // namespace mirvo::web
