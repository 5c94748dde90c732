// The MIRVO_ALLOW parser: what each text lets in, and that anything it
// cannot parse lets nobody in.
#include "allow_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvo::transfer {
namespace {

// Runs AllowList::parse over two tables of texts and reads the result back through valid(),
// everyone(), problem() and allows(). The first table holds texts that parse, with addresses on
// both sides of the blocks' edges; the second holds texts that must be rejected, with the exact
// problem string. Addresses pass through address(), which hands over s_addr, so allows() is asked
// in network byte order. Two plain tests add the default list, which admits everyone, and a list
// with one entry too many.
in_addr_t address(const char *text) {
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &parsed), 1) << text;
  return parsed.s_addr;
}

struct ListCase {
  const char *name;
  const char *text;
  std::vector<const char *> allowed;
  std::vector<const char *> refused;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ListCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const ListCase &each, std::ostream *out) { *out << '"' << each.text << '"'; }

class ValidList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ValidList, LetsInExactlyItsBlocks) {
  const AllowList list = AllowList::parse(GetParam().text);
  ASSERT_TRUE(list.valid()) << list.problem();
  // This holds for the /0 cases too: a parsed block that covers every address is still not the
  // unrestricted list.
  EXPECT_FALSE(list.everyone());
  for (const char *each : GetParam().allowed) EXPECT_TRUE(list.allows(address(each))) << each;
  for (const char *each : GetParam().refused) EXPECT_FALSE(list.allows(address(each))) << each;
}

INSTANTIATE_TEST_SUITE_P(
    AllowList, ValidList,
    ::testing::Values(
        ListCase{"Single", "10.1.2.3", {"10.1.2.3"}, {"10.1.2.4", "10.1.2.2", "3.2.1.10"}},
        ListCase{"Slash32", "10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.4", "10.1.2.2"}},
        ListCase{"Slash0", "0.0.0.0/0", {"0.0.0.0", "127.0.0.1", "255.255.255.255"}, {}},
        ListCase{"Slash0AnyAddress", "192.0.2.7/0", {"10.0.0.1", "255.255.255.255"}, {}},
        ListCase{"Slash24Boundary",
                 "192.0.2.0/24",
                 {"192.0.2.0", "192.0.2.1", "192.0.2.255"},
                 {"192.0.1.255", "192.0.3.0", "2.0.0.192"}},
        ListCase{"HostBitsIgnored", "192.0.2.77/24", {"192.0.2.0", "192.0.2.255"}, {"192.0.3.0"}},
        ListCase{"Slash31", "10.0.0.2/31", {"10.0.0.2", "10.0.0.3"}, {"10.0.0.1", "10.0.0.4"}},
        ListCase{"Slash1", "128.0.0.0/1", {"128.0.0.0", "255.255.255.255"}, {"127.255.255.255"}},
        ListCase{"SeveralWithBlanks",
                 " 10.1.2.3 ,\t192.0.2.0/24 ",
                 {"10.1.2.3", "192.0.2.200"},
                 {"10.1.2.4", "192.0.3.1"}}),
    [](const auto &each) { return std::string(each.param.name); });

struct BadCase {
  const char *name;
  const char *text;
  const char *problem;
};

void PrintTo(const BadCase &each, std::ostream *out) { *out << '"' << each.text << '"'; }

class MalformedList : public ::testing::TestWithParam<BadCase> {};

// Nothing is let in, not even an address the valid part of the list names.
TEST_P(MalformedList, FailsClosedNamingTheEntry) {
  const AllowList list = AllowList::parse(GetParam().text);
  EXPECT_FALSE(list.valid());
  // A failed parse must not fall back to the state of a default list, which lets everyone in.
  EXPECT_FALSE(list.everyone());
  EXPECT_STREQ(list.problem(), GetParam().problem);
  for (const char *each : {"10.1.2.3", "127.0.0.1", "0.0.0.0", "255.255.255.255"})
    EXPECT_FALSE(list.allows(address(each))) << each;
}

INSTANTIATE_TEST_SUITE_P(
    AllowList, MalformedList,
    ::testing::Values(
        BadCase{"Empty", "", "\"\" (empty entry)"},
        BadCase{"EmptyEntry", "10.1.2.3,,10.1.2.4", "\"\" (empty entry)"},
        BadCase{"TrailingComma", "10.1.2.3,", "\"\" (empty entry)"},
        BadCase{"OctetTooLarge", "10.1.2.3,10.0.0.300", "\"10.0.0.300\" (not an IPv4 address)"},
        BadCase{"ShortForm", "10.1", "\"10.1\" (not an IPv4 address)"},
        BadCase{"Name", "localhost", "\"localhost\" (not an IPv4 address)"},
        BadCase{"Ipv6", "::1", "\"::1\" (not an IPv4 address)"},
        BadCase{"SpaceSeparated", "10.1.2.3 10.1.2.4",
                "\"10.1.2.3 10.1.2.4\" (not an IPv4 address)"},
        BadCase{"PrefixTooLong", "10.0.0.0/33", "\"10.0.0.0/33\" (prefix length not 0 to 32)"},
        BadCase{"PrefixMissing", "10.0.0.0/", "\"10.0.0.0/\" (prefix length not 0 to 32)"},
        BadCase{"PrefixSigned", "10.0.0.0/+8", "\"10.0.0.0/+8\" (prefix length not 0 to 32)"},
        BadCase{"PrefixTwice", "10.0.0.0/8/8", "\"10.0.0.0/8/8\" (prefix length not 0 to 32)"},
        BadCase{"Netmask", "10.0.0.0/255.0.0.0",
                "\"10.0.0.0/255.0.0.0\" (prefix length not 0 to 32)"}),
    [](const auto &each) { return std::string(each.param.name); });

TEST(AllowList, DefaultLetsEveryoneIn) {
  const AllowList list;
  EXPECT_TRUE(list.everyone());
  EXPECT_TRUE(list.valid());
  EXPECT_TRUE(list.allows(address("203.0.113.9")));
}

TEST(AllowList, MoreEntriesThanItHoldsFailClosed) {
  std::string text;
  for (std::size_t i = 0; i <= AllowList::kCapacity; ++i)
    text += (i == 0 ? "" : ",") + std::string("10.0.0.") + std::to_string(i);
  const AllowList list = AllowList::parse(text.c_str());
  EXPECT_FALSE(list.valid());
  // The 64s are written out, so a change of kCapacity needs a change here.
  EXPECT_STREQ(list.problem(), "\"10.0.0.64\" (more than 64 entries)");
  EXPECT_FALSE(list.allows(address("10.0.0.0")));
}

}  // namespace
}  // namespace mirvo::transfer
