// Service start, settings and queries, seen from the host's console and the
// server's side of the wire.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mirvotransfer.h"
#include "peer.h"
#include "scripted_host.h"
#include "wire_protocol.h"

namespace {

// Thread starts are counted, and the one numbered `failing_start` fails with
// EAGAIN, as under a process's thread limit.
std::atomic<int> thread_starts{0};
// Zero means no start fails: the count is raised before it is compared, so the first start is
// number 1.
std::atomic<int> failing_start{0};

}  // namespace

// Stands in for the C library's function of the same name, so starts made through std::thread
// count as well. A refused start is counted too, so the next target has to be set from the count
// reached by then.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*body)(void *), void *argument) noexcept {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  // RTLD_NEXT looks past this definition; a plain lookup would find this function again and
  // recurse without end.
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (++thread_starts == failing_start.load()) return EAGAIN;
  return real(thread, attributes, body, argument);
}

namespace mirvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut and not rounded: 1899.9 ms reads as 1899.
int millis_since(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<Millis>(Clock::now() - start).count());
}

// The line expected on standard error for one message: level 3 and text "x" give
// msgDefineMessage(0, 11, 3, 0, "x") and a newline.
std::string host_message(int level, const std::string &text) {
  return "msgDefineMessage(0, 11, " + std::to_string(level) + ", 0, \"" + text + "\")\n";
}

// Returns the matching lines without their newlines, in order. A last line with no newline still
// counts: "a\nab\nb" with prefix "a" gives "a" and "ab".
std::vector<std::string> lines_starting(const std::string &text, std::string_view prefix) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(prefix)) found.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

// Every caller here expects false, so the attempt is given no time to wait for a listener.
bool listening(int port) { return Peer::connect(port, 0ms).has_value(); }

// The text at the front and zeros to the end of the record. The copy does not check the length, so
// the text must not exceed kAddressSize.
Bytes address_record(const std::string &text) {
  Bytes record(mirvo::wire::kAddressSize, 0);
  std::memcpy(record.data(), text.data(), text.size());
  return record;
}

// The day is padded with a space below 10, as __DATE__ writes it, which is why its first place
// accepts a blank.
const std::regex
    banner_pattern("TCP MIRVO transfer library build "
                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} "
                   "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");

// The host times both starts before it begins to answer commands, so the figures do not depend on
// when the test asks for them.
TEST(ServiceStart, BannerEveryStartPauseOnlyTheFirstTime) {
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    auto start = Clock::now();
    if (MIRVOtransferInit("first") != 0) return 10;
    const int first = millis_since(start);
    start = Clock::now();
    if (MIRVOtransferTxRestart() != 0) return 11;
    const ScriptedHost::Values started{first, millis_since(start), MIRVOtransferState()};
    return ScriptedHost::serve({
        {"started", [started] { return started; }},
        {"after the end-of-data message",
         [] {
           // The message may be read before the sender marks it finished.
           for (int i = 0; i < 500 && MIRVOtransferState() != 0; ++i)
             std::this_thread::sleep_for(10ms);
           // After 500 waits of 10 ms, about 5 seconds, the state is returned as it stands, and
           // the comparison in the test reports it.
           return ScriptedHost::Values{MIRVOtransferState(), MIRVOtransferStatus()};
         }},
    });
  });
  // A missing answer becomes an empty list, so the size check stops the test before anything is
  // indexed.
  const auto started = host.run_all("started").value_or(ScriptedHost::Values{});
  ASSERT_EQ(started.size(), 3u);
  // The limits leave room for timing: 1900 is a little under the 2-second pause, and 1500 is low
  // enough that a repeated pause would exceed it.
  EXPECT_GE(started[0], 1900) << "first start returns after its 2-second pause";
  EXPECT_LT(started[1], 1500) << "a second start returns at once";
  EXPECT_EQ(started[2], 1) << "the second start left an end-of-data post pending";

  const std::string out = host.out();
  const auto banners = lines_starting(out, "TCP MIRVO transfer library build");
  ASSERT_EQ(banners.size(), 2u) << out;
  EXPECT_TRUE(std::regex_match(banners[0], banner_pattern)) << banners[0];
  EXPECT_EQ(banners[1], banners[0]);
  EXPECT_TRUE(out.starts_with(banners[0] + "\n")) << out;
  // Compared whole, so each start must send its banner to the message service once, at level 3,
  // and nothing else may reach standard error.
  EXPECT_EQ(host.err(), host_message(3, banners[0]) + host_message(3, banners[0]));

  // The pending post is the first thing the next session sends; the session goes on.
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  auto end = peer->read(mirvo::wire::kControlSize);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(host.run_all("after the end-of-data message"), (ScriptedHost::Values{0, 1}))
      << "State after the end-of-data message went out; Status: the session goes on";
  EXPECT_EQ(host.quit(), 0) << host.out() << host.err();
}

TEST(ServiceSettings, LinesPrintedWithVerboseOffNoOpsAndQueriesBeforeStart) {
  HostProcess host([] {
    // A braced list is evaluated from left to right, so the setting lines are printed in the order
    // the test expects.
    const int results[] = {
        MIRVOtransferSetVerbose(0), MIRVOtransferNice(5),       MIRVOtransferNice(-3),
        MIRVOtransferUseOverlap(1), MIRVOtransferUseOverlap(0), MIRVOtransferBlockSize(),
        MIRVOtransferMode(),        MIRVOtransferPort(),        MIRVOtransferSetUser(),
        MIRVOtransferTxReset(),     MIRVOtransferState(),       MIRVOtransferStatus(),
    };
    // The exit status names the call that returned non-zero: 17 is the eighth entry,
    // MIRVOtransferPort. The list ends at 21, so 30 below stays distinct.
    for (int i = 0; i < static_cast<int>(std::size(results)); ++i)
      if (results[i] != 0) return 10 + i;
    MIRVOtransferClose();  // before the start: posts nothing
    return MIRVOtransferState() == 0 ? 0 : 30;
  });
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(host.out(),
            "Setting Nice 5\nSetting Nice -3\nSetting Overlap Mode 1\nSetting Overlap Mode 0\n");
  EXPECT_EQ(host.err(), "");
}

struct VerboseCase {
  unsigned value;
  bool wide;  // passed as an int, as a caller without the prototype does
  bool on;
};

// 256 has an empty low byte but still turns tracing on, and 0x8000 sets only the top bit of the
// sixteen. 0x10100 keeps 0x0100 and is on; 0x10000 and 0x30000 keep 0 and are off. The last
// follows an "on" case, so it has to switch tracing off and not merely leave it off.
constexpr VerboseCase verbose_cases[] = {
    {1, false, true},  {0, false, false},      {256, false, true},    {0x8000, false, true},
    {0, false, false}, {0x10000, true, false}, {0x10100, true, true}, {0x30000, true, false},
};

TEST(ServiceSettings, VerboseCountsTheLowSixteenBitsOnly) {
  ScriptedHost host([] {
    if (MIRVOtransferInit("verbose") != 0) return 10;
    // Looked up by name and called as taking an int, so the upper bits are passed along. A call
    // through the prototype would cut 0x10100 to 0x100 before the function saw it.
    const auto wide =
        reinterpret_cast<int (*)(int)>(::dlsym(RTLD_DEFAULT, "MIRVOtransferSetVerbose"));
    if (wide == nullptr) return 11;
    std::size_t next = 0;
    return ScriptedHost::serve(
        {{"next verbose", [&] {
            if (next == std::size(verbose_cases)) return ScriptedHost::Values{};
            // The host steps through the table with its own index, one entry per command, in step
            // with the test's loop over the same table.
            const auto &each = verbose_cases[next++];
            return ScriptedHost::Values{
                each.wide ? wide(static_cast<int>(each.value))
                          : MIRVOtransferSetVerbose(static_cast<unsigned short>(each.value))};
          }}});
  });
  auto peer = Peer::connect(mirvo::wire::kDataPort);
  ASSERT_TRUE(peer);
  int expected_lines = 0;
  for (const auto &each : verbose_cases) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "verbose value 0x%x", each.value);
    SCOPED_TRACE(shown);
    ASSERT_EQ(host.run("next verbose"), 0);
    ASSERT_TRUE(peer->send(command(mirvo::wire::kCmdNoop)));
    // The trace line is printed before the reply goes out.
    ASSERT_TRUE(peer->read(mirvo::wire::kControlSize));
    if (each.on) ++expected_lines;
    // The output is never cleared, so the count is a running total: 1, 1, 2, 3, 3, 3, 4, 4 over
    // the eight cases.
    EXPECT_EQ(count_of(host.out(), "TcpRead at location 1: received 0x0\n"), expected_lines);
  }
  EXPECT_EQ(host.quit(), 0);
}

TEST(ServiceInit, RefusedTextsStartNothingAndSeventyNineCharactersFit) {
  static const std::string too_long(80, 'x');
  static const std::string far_too_long(300, 'y');
  // Static, like the two texts above, so that lambdas without captures can use it. It is filled to
  // 79 characters before the host starts: the 12 given here, then 67 letters beginning with 'm'.
  static std::string longest = "10.20.30.40/";
  while (longest.size() < 79) longest += static_cast<char>('a' + longest.size() % 26);
  ScriptedHost host([] {
    // A marker text: the fourth value reported is 0 only if the refused calls left it alone.
    std::strcpy(IPAddress, "before");
    const int refused[] = {MIRVOtransferInit(nullptr), MIRVOtransferInit(too_long.c_str()),
                           MIRVOtransferInit(far_too_long.c_str())};
    const ScriptedHost::Values first{refused[0], refused[1], refused[2],
                                     std::strcmp(IPAddress, "before")};
    return ScriptedHost::serve({
        {"refused", [first] { return first; }},
        {"init longest",
         [] {
           MIRVOtransferSetVerbose(0);
           const int result = MIRVOtransferInit(longest.c_str());
           return ScriptedHost::Values{result, std::strcmp(IPAddress, longest.c_str())};
         }},
        // Started: only replaces the text.
        {"init short", [] { return ScriptedHost::Values{MIRVOtransferInit("short")}; }},
    });
  });
  const auto refused = host.run_all("refused").value_or(ScriptedHost::Values{});
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0], -1);
  EXPECT_EQ(refused[1], -1);
  EXPECT_EQ(refused[2], -1);
  EXPECT_EQ(refused[3], 0) << "IPAddress unchanged";
  // Gives a thread started by mistake time to open its port; checked at once, the ports could look
  // closed merely because it was early.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(listening(mirvo::wire::kDataPort));
  EXPECT_FALSE(listening(mirvo::wire::kAddressPort));
  EXPECT_EQ(host.out(), "");
  EXPECT_EQ(host.err(), "MIRVOtransferInit: null address text\n"
                        "MIRVOtransferInit: address text too long (80 characters, at most 79)\n"
                        "MIRVOtransferInit: address text too long (300 characters, at most 79)\n");

  const auto longest_result = host.run_all("init longest").value_or(ScriptedHost::Values{});
  ASSERT_EQ(longest_result.size(), 2u);
  EXPECT_EQ(longest_result[0], 0);
  EXPECT_EQ(longest_result[1], 0) << "79 characters stored whole";
  const auto record = fetch_address();
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(address_record(longest)));
  EXPECT_EQ(host.run("init short"), 0);
  const auto replaced = fetch_address();
  ASSERT_TRUE(replaced);
  // The short text replaces one of 79 characters, so this also shows that no tail of the longer
  // text is left in the record.
  EXPECT_EQ(hex(*replaced), hex(address_record("short")));
  EXPECT_EQ(host.quit(), 0);
}

// EAGAIN is 11 on Linux, hence "Error 11". Both that line and the text naming the thread appear
// twice, once plain and once as a level 5 message. The text keeps its trailing space.
std::string thread_start_report(const char *what) {
  const std::string text = what;
  return std::string(std::strerror(EAGAIN)) + "\nError 11\n" + host_message(5, "Error 11") + text +
         "\n" + host_message(5, text);
}

// Three starts in one host: the first loses the sender thread, the second gets the sender but
// loses the address thread, and the third has only the address thread left to start.
TEST(ServiceStart, FailedThreadStartIsReportedAndOnlyTheMissingThreadStartsLater) {
  ScriptedHost host([] {
    MIRVOtransferSetVerbose(0);
    // The very next start fails, whatever number has been reached.
    failing_start = thread_starts + 1;  // the sender thread
    const int restarted = MIRVOtransferTxRestart();
    MIRVOtransferClose();  // still not started: posts nothing
    const ScriptedHost::Values first{restarted, MIRVOtransferState()};
    return ScriptedHost::serve({
        {"first start", [first] { return first; }},
        {"second start",
         [] {
           // Lets one start, the sender's, through and fails the one after. From a count of 1 the
           // target is 3: the sender is number 2 and the address thread number 3.
           failing_start = thread_starts + 2;  // the address thread
           const int result = MIRVOtransferInit("second");
           MIRVOtransferClose();
           return ScriptedHost::Values{result, MIRVOtransferState()};
         }},
        {"third start",
         [] {
           // The count has already passed the failing number, so nothing fails here, and the
           // difference is the number of threads this call started.
           const int before = thread_starts;
           const int result = MIRVOtransferTxRestart();
           return ScriptedHost::Values{result, thread_starts - before};
         }},
    });
  });
  const auto first = host.run_all("first start").value_or(ScriptedHost::Values{});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], -1);
  EXPECT_EQ(first[1], 0) << "a failed start leaves the service not started";
  const auto banner = lines_starting(host.out(), "TCP MIRVO transfer library build");
  ASSERT_EQ(banner.size(), 1u);
  const std::string banner_message = host_message(3, banner[0]);
  // Standard error is read from its beginning each time, so the expected text grows with each
  // start. The banner comes first even when the start fails.
  std::string err = banner_message + thread_start_report("Client: Error creating Thread_Send: ");
  EXPECT_EQ(host.err(), err);
  EXPECT_FALSE(listening(mirvo::wire::kDataPort));

  EXPECT_EQ(host.run_all("second start"), (ScriptedHost::Values{-1, 0}));
  err += banner_message + thread_start_report("Client: Error creating AddrHandler: ");
  EXPECT_EQ(host.err(), err);
  auto peer = Peer::connect(mirvo::wire::kDataPort);
  ASSERT_TRUE(peer) << "the sender thread runs on";
  ASSERT_TRUE(peer->send(command(mirvo::wire::kCmdNoop, 0x21)));
  EXPECT_TRUE(peer->read(mirvo::wire::kControlSize));
  EXPECT_FALSE(listening(mirvo::wire::kAddressPort));

  EXPECT_EQ(host.run_all("third start"), (ScriptedHost::Values{0, 1}))
      << "only the address thread is started";
  EXPECT_EQ(host.err(), err + banner_message);
  const auto record = fetch_address();
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(address_record("second")));
  // Sent on the connection opened before the third start, to show that finishing the start did not
  // disturb the running session.
  ASSERT_TRUE(peer->send(command(mirvo::wire::kCmdNoop, 0x22)));
  auto reply = peer->read(mirvo::wire::kControlSize);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), "00 00 00 00 22 22 22 22 22 22 22 22");
  EXPECT_TRUE(host.running());
  // One line over all three starts: the sender thread was not started again, and it made its
  // socket once.
  EXPECT_EQ(count_of(host.out(), "TCP/IP server socket created for Thread_Send\n"), 1);
  EXPECT_EQ(count_of(host.out(), "TCP/IP server socket created for AddrHandler\n"), 1);
  EXPECT_EQ(host.quit(), 0) << host.out();
}

// Descriptors above 1024 break anything still built on select().
TEST(ServiceStart, HostWithManyDescriptorsOpen) {
  // A new descriptor gets the lowest free number, so with this many left open the library's
  // sockets are numbered above 1024.
  constexpr int opened = 1100;
  ScriptedHost host([] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The extra 100 leaves numbers for the sockets opened afterwards. With a lower hard limit the
    // host answers -1 and the test is skipped.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < opened + 100) {
      ScriptedHost::serve({{"descriptors", [] { return ScriptedHost::Values{-1}; }}});
      return 0;
    }
    // Only the soft limit is changed, to 4096 or to the hard limit if that is lower, which needs
    // no privilege.
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    int last = -1;
    for (int i = 0; i < opened; ++i) last = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit("many-descriptors") != 0) return 11;
    return ScriptedHost::serve({
        {"descriptors", [last] { return ScriptedHost::Values{last}; }},
        {"stream",
         [] {
           // The test sends this command before it connects, so the host waits up to about 10
           // seconds for the session to begin.
           for (int i = 0; i < 1000 && MIRVOtransferStatus() == 0; ++i)
             std::this_thread::sleep_for(10ms);
           std::vector<char> storage(mirvo::wire::kMessageSize, 0);
           // The payload starts kControlSize bytes into a buffer of one whole message, with the
           // room for the control part in front of it.
           char *block = storage.data() + mirvo::wire::kControlSize;
           std::memset(block, 0x4d, mirvo::wire::kPayloadSize);
           if (MIRVOtransferTxData(block, 0, mirvo::wire::kPayloadSize) != 0)
             return ScriptedHost::Values{12};
           MIRVOtransferClose();
           return ScriptedHost::Values{0};
         }},
    });
  });
  const auto last = host.run("descriptors");
  ASSERT_TRUE(last);
  if (*last == -1) GTEST_SKIP() << "descriptor limit cannot be raised above " << opened + 100;
  ASSERT_GE(*last, opened);

  // Sent without waiting for the answer: the command finishes only once a peer is streaming, and
  // that peer is made on the next line. The answer is collected near the end.
  host.send("stream");
  auto peer = start_streaming();
  ASSERT_TRUE(peer);
  auto message = peer->read(mirvo::wire::kMessageSize);
  ASSERT_TRUE(message);
  EXPECT_EQ(hex(Bytes(message->begin(), message->begin() + 12)),
            "00 00 00 00 5a 5a 5a 5a 5a 5a 5a 5a");
  // The control part takes bytes 0 to 11, so index 12 is the first byte of the payload.
  EXPECT_EQ((*message)[12], 0x4d);
  auto end = peer->read(mirvo::wire::kControlSize);
  ASSERT_TRUE(end);
  EXPECT_EQ(hex(*end), "02 00 00 00 00 00 00 00 00 00 00 00");
  // Here Close ends the session after its end-of-data message, unlike the post left by a second
  // start, after which the session goes on.
  EXPECT_TRUE(peer->closed_by_library());
  const auto record = fetch_address();
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), hex(address_record("many-descriptors")));
  EXPECT_EQ(host.answer(), 0);
  EXPECT_EQ(host.quit(), 0) << host.out();
}

}  // namespace
}  // namespace mirvo::test
