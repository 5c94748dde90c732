// TcpRead, TcpWrite, their traces and TcpWind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "socket_fixture.h"

namespace mirvo::test {
namespace {

const std::string kLine0 = " 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07\n";
// Eight rows of eight bytes, then an empty line: the dump ends with a newline of its own even when
// the last row is already complete.
const std::string kDump64 = kLine0 + " 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f\n"
                                     " 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17\n"
                                     " 0x18 0x19 0x1a 0x1b 0x1c 0x1d 0x1e 0x1f\n"
                                     " 0x20 0x21 0x22 0x23 0x24 0x25 0x26 0x27\n"
                                     " 0x28 0x29 0x2a 0x2b 0x2c 0x2d 0x2e 0x2f\n"
                                     " 0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37\n"
                                     " 0x38 0x39 0x3a 0x3b 0x3c 0x3d 0x3e 0x3f\n"
                                     "\n";

// A pattern with a single conversion ignores b, as printf evaluates and drops surplus arguments.
std::string format(const char *pattern, int a, int b = 0) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

std::string first_difference(const Bytes &got, const Bytes &want) {
  // Comparing sizes first keeps the index below valid for both vectors.
  if (got.size() != want.size())
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) return "first difference at byte " + std::to_string(i);
  return "same";
}

// ---- the byte dump, written by TcpWrite before sending and by TcpRead at the end

struct DumpCase {
  const char *name;
  Bytes bytes;
  std::string dump;
};

class Trace : public Loopback, public ::testing::WithParamInterface<DumpCase> {};

// Sends the bytes through TcpWrite and reads the same bytes back through TcpRead, so one expected
// dump serves both traces.
TEST_P(Trace, ShowsBytesExactly) {
  const DumpCase &c = GetParam();
  const int n = static_cast<int>(c.bytes.size());
  int status = -1, count = -1;
  const std::string written =
      stdout_of([&] { status = TcpWrite(&p.client, chars(c.bytes), n, &count, 25); });
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, n);
  EXPECT_EQ(written, format("TcpWrite requests len=%d\n", n) + c.dump);

  // One more byte waiting, so that even a read of 0 bytes finds data.
  ASSERT_TRUE(send_raw(p.client, {0x55}));
  // With everything queued beforehand, a single recv can take all n bytes, which is what the one
  // recv line expected below relies on.
  ASSERT_TRUE(wait_pending(p.server, n + 1));
  // The extra element gives the Empty case a real buffer address, since data() of an empty vector
  // may be null.
  std::vector<char> buffer(c.bytes.size() + 1);
  const std::string read =
      stdout_of([&] { status = TcpRead(&p.server, buffer.data(), n, &count, 0); });
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, n);
  EXPECT_EQ(read, format("recv returns %d; len=%d\n", n, n) +
                      format("TcpRead returns len=%d\n", n) + c.dump);
}

// Twelve bytes end in a partial row that the final newline closes, while eight bytes fill their
// row and leave an empty line after it. With 100 bytes the dump stops after 64, though the length
// in the header stays 100.
INSTANTIATE_TEST_SUITE_P(Lengths, Trace,
                         ::testing::Values(DumpCase{"Empty", {}, "\n"},
                                           DumpCase{"HighBytesUnsigned",
                                                    {0x9e, 0xff, 0x80, 0x7f, 0x00},
                                                    " 0x9e 0xff 0x80 0x7f 0x00\n"},
                                           DumpCase{"OneFullLine", counting(8), kLine0 + "\n"},
                                           DumpCase{"TwelveBytes", counting(12),
                                                    kLine0 + " 0x08 0x09 0x0a 0x0b\n"},
                                           DumpCase{"SixtyFour", counting(64), kDump64},
                                           DumpCase{"OnlyFirst64Shown", counting(100), kDump64}));

// A recv result of 0 is not taken for a closed connection when 0 bytes were asked for: the call
// succeeds and the five waiting bytes stay queued.
TEST_F(Loopback, ZeroLengthReadWithDataWaiting) {
  ASSERT_TRUE(send_raw(p.client, counting(5)));
  ASSERT_TRUE(wait_pending(p.server, 5));
  char buffer[1];
  int status = -1, count = -1;
  const std::string out = stdout_of([&] { status = TcpRead(&p.server, buffer, 0, &count, 25); });
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "recv returns 0; len=0\nTcpRead returns len=0\n\n");
  EXPECT_EQ(pending(p.server), 5);
}

// Traces of calls in different threads never mix inside a block.
TEST(ConcurrentTrace, BlocksStayWhole) {
  constexpr int kThreads = 8, kWrites = 200;
  // The exit code carries the outcome out of the host: 2 for no connection, 1 for a failed write,
  // 0 for success. Nobody reads the other end, so all 8 * 200 * 12 = 19200 bytes must fit in the
  // socket buffers, or writes would stall.
  HostProcess host([] {
    Pair pair;
    if (pair.open() != 0) return 2;
    std::atomic<int> failures = 0, ready = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        Bytes payload = counting(12);
        // The first byte marks the thread, 0xa0 to 0xa7, so each block can be traced to its
        // writer.
        payload[0] = static_cast<std::uint8_t>(0xa0 + t);
        // Each thread spins until all have arrived here, so that the writes overlap instead of
        // running one thread after another.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int i = 0; i < kWrites; ++i) {
          int count = 0;
          if (TcpWrite(&pair.client, chars(payload), 12, &count, 25) != 0) ++failures;
        }
      });
    for (auto &writer : writers) writer.join();
    return failures == 0 ? 0 : 1;
  });
  ASSERT_EQ(host.wait_exit(30s), 0);

  const std::string out = host.out(), header = "TcpWrite requests len=12\n";
  // Counts how often each text between two headers occurs. A block torn by another thread gives a
  // key that is not expected, or a wrong count.
  std::map<std::string, int> blocks;
  for (std::size_t at = 0; at < out.size();) {
    ASSERT_EQ(out.compare(at, header.size(), header), 0) << "trace broken at byte " << at << ":\n"
                                                         << out.substr(at, 200);
    at += header.size();
    const std::size_t next = std::min(out.find(header, at), out.size());
    ++blocks[out.substr(at, next - at)];
    at = next;
  }
  std::map<std::string, int> expected;
  // Dropping the first five characters of kLine0 removes " 0x00", so thread 3 gives " 0xa3 0x01
  // 0x02" and so on. The decimal thread number works as a hex digit only while kThreads is at most
  // 10.
  for (int t = 0; t < kThreads; ++t)
    expected[" 0xa" + std::to_string(t) + kLine0.substr(5) + " 0x08 0x09 0x0a 0x0b\n"] = kWrites;
  EXPECT_EQ(blocks, expected);
}

// Standard output is a datagram socket here, so every write arrives as one
// packet: a closing line and its dump must come in one, also after many
// chunk lines.
TEST(TraceWrites, LineAndDumpLeaveTogether) {
  HostProcess host([] {
    int packets[2];
    // SOCK_SEQPACKET keeps the boundaries between writes, and unlike plain datagrams it also
    // reports the end once the other side is closed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets) != 0) return 2;
    Pair pair;
    if (pair.open() != 0 || !send_raw(pair.client, counting(100)) ||
        !wait_pending(pair.server, 100))
      return 3;
    ::dup2(packets[0], 1);
    ::close(packets[0]);
    char buffer[100];
    int count = 0;
    // A window of one byte forces 100 separate recv calls, and so 100 chunk lines ahead of the
    // closing line.
    TcpWind = 1;
    TcpRead(&pair.server, buffer, 100, &count, 25);
    TcpWind = 16384;
    TcpWrite(&pair.client, buffer, 100, &count, 25);
    ::close(1);
    char packet[4096];
    // recv returns 0 after the last packet because both copies of the writing end, packets[0] and
    // descriptor 1, are closed by now. A copy left open would make this loop wait forever.
    for (ssize_t n; (n = ::recv(packets[1], packet, sizeof packet, 0)) > 0;) {
      // Each packet goes to stderr as its length, a newline and the raw bytes. The length is
      // needed because the trace itself contains newlines.
      std::fprintf(stderr, "%zd\n", n);
      std::fwrite(packet, 1, static_cast<std::size_t>(n), stderr);
    }
    return 0;
  });
  ASSERT_EQ(host.wait_exit(20s), 0);
  std::vector<std::string> writes;
  const std::string err = host.err();
  // Undoes that framing: the number up to the newline says how many bytes belong to the packet,
  // and the next number starts right after them.
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::size_t n = std::stoul(err.substr(at, end - at));
    writes.push_back(err.substr(end + 1, n));
    at = end + 1 + n;
  }
  // One write for TcpWrite, one that ends with the closing block of TcpRead, and at least one
  // before it holding chunk lines. How the chunk lines are grouped is otherwise left open.
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.back(), "TcpWrite requests len=100\n" + kDump64);
  writes.pop_back();
  const std::string closing = "TcpRead returns len=100\n" + kDump64;
  const std::string &last = writes.back();
  // Only the tail is compared, as chunk lines may share the last write. The min keeps the position
  // from wrapping below zero when that write is shorter than the closing text.
  EXPECT_EQ(last.substr(last.size() - std::min(last.size(), closing.size())), closing);
  std::string read_trace;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].back(), '\n') << "write " << i << " ends inside a line";
    read_trace += writes[i];
  }
  const std::string line = "recv returns 1; len=1\n";
  EXPECT_EQ(count_of(read_trace, line), 100);
  // 100 lines of 22 characters plus the closing text must account for the full length, which rules
  // out any other output between them.
  EXPECT_EQ(read_trace.size(), 100 * line.size() + closing.size()) << "other text in the trace";
}

// ---- exact-length reads ------------------------------------------------------------

struct GatherCase {
  const char *name;
  int wind;
  std::vector<int> pieces;  // each sent once the reader has taken the one before
  // In fifths of a second: 25 is 5 s and 10 is 2 s, while 0 sets no time-out.
  long timeout;
  Millis gap;                              // pause before each later piece
  std::vector<std::pair<int, int>> recvs;  // recv's result and the size asked for
};

class ReadGathers : public Loopback, public ::testing::WithParamInterface<GatherCase> {};

// Feeds the pieces one at a time while TcpRead runs, then checks both the assembled bytes and the
// exact series of recv calls.
TEST_P(ReadGathers, ExactLength) {
  const GatherCase &c = GetParam();
  int total = 0;
  for (const int piece : c.pieces) total += piece;
  const Bytes data = counting(total);
  ASSERT_TRUE(send_raw(p.client, Bytes(data.begin(), data.begin() + c.pieces[0])));
  ASSERT_TRUE(wait_pending(p.server, c.pieces[0]));
  // This is a global that outlives the test body; TearDown puts it back to 16384 for the next
  // test.
  TcpWind = c.wind;  // after TcpOpen: the socket buffers keep their size

  std::thread feeder([&] {
    auto from = data.begin() + c.pieces[0];
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      // An empty queue means that the reader has taken the previous piece. Sending earlier could
      // merge two pieces into one recv and change the trace.
      eventually([&] { return pending(p.server) == 0; });
      std::this_thread::sleep_for(c.gap);
      send_raw(p.client, Bytes(from, from + c.pieces[i]));
      from += c.pieces[i];
    }
  });
  std::vector<char> buffer(static_cast<std::size_t>(total));
  int status = -1, count = -1;
  const std::string out =
      stdout_of([&] { status = TcpRead(&p.server, buffer.data(), total, &count, c.timeout); });
  // The join must come before the checks, as the feeder uses data and the connection.
  feeder.join();

  std::string expected;
  for (const auto &[got, asked] : c.recvs)
    expected += format("recv returns %d; len=%d\n", got, asked);
  expected += format("TcpRead returns len=%d\n", total);
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, total);
  // Compares only up to the closing line; the dump after it is left to the Trace tests.
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(first_difference(Bytes(buffer.begin(), buffer.end()), data), "same");
}

// Each recv asks for the smaller of TcpWind and what is still missing: 25 bytes with a window of
// 10 give 10, 10 and 5. A short result only lowers the next request, so 10 bytes out of 24 are
// followed by a request for 14.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, ReadGathers,
    ::testing::Values(GatherCase{"TwoPieces", 16384, {10, 14}, 25, 0ms, {{10, 24}, {14, 14}}},
                      GatherCase{"ChunksOfTcpWind", 10, {25}, 0, 0ms, {{10, 10}, {10, 10}, {5, 5}}},
                      GatherCase{"OneByteWindow", 1, {3}, 25, 0ms, {{1, 1}, {1, 1}, {1, 1}}},
                      // 2.4 s in all, but no chunk waits longer than its 2 s.
                      GatherCase{"TimeOutPerChunkNotPerCall",
                                 10,
                                 {10, 10, 10, 10},
                                 10,
                                 800ms,
                                 {{10, 10}, {10, 10}, {10, 10}, {10, 10}}}));

class PeerClosesMidMessage : public Loopback, public ::testing::WithParamInterface<long> {};

// Bytes sent before the close are still delivered: the first recv gets 10 of 24, the second gets 0
// for the remaining 14. The read fails but still reports those 10 bytes and, unlike a timed-out
// read, prints its closing trace.
TEST_P(PeerClosesMidMessage, ReadFailsWithWhatArrived) {
  ASSERT_TRUE(send_raw(p.client, counting(10)));
  ASSERT_EQ(status_name(TcpClose(&p.client)), "OK");
  char buffer[24];
  int status = -1, count = -1;
  const std::string out =
      stdout_of([&] { status = TcpRead(&p.server, buffer, 24, &count, GetParam()); });
  EXPECT_EQ(status_name(status), "TCP_ERR_RECV");
  EXPECT_EQ(count, 10);
  EXPECT_EQ(out, "recv returns 10; len=24\n"
                 "recv returns 0; len=14\n"
                 "TcpRead returns len=10\n" +
                     kLine0 + " 0x08 0x09\n");
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, PeerClosesMidMessage, ::testing::Values(0L, 25L));

// A read does not retry when the socket is empty, even with time-out 0; a write to a full socket
// does, as WriteRetriesWhileSocketFull shows.
TEST_F(Loopback, NonBlockingReadWithoutDataFailsAtOnce) {
  set_nonblocking(p.server);
  char buffer[4];
  int status = -1, count = -1;
  const std::string out = stdout_of([&] { status = TcpRead(&p.server, buffer, 4, &count, 0); });
  EXPECT_EQ(status_name(status), "TCP_ERR_RECV");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "recv returns -1; len=4\nTcpRead returns len=0\n\n");
}

// ---- time-outs -------------------------------------------------------------------------

struct ReadTimeOutCase {
  const char *name;
  int waiting;  // bytes there before the read; it asks for 20
  std::string out;
};

class ReadTimeOut : public Loopback, public ::testing::WithParamInterface<ReadTimeOutCase> {};

// The closing trace is not printed; the count tells what arrived.
TEST_P(ReadTimeOut, PrintsNoClosingTrace) {
  const ReadTimeOutCase &c = GetParam();
  if (c.waiting > 0) {
    ASSERT_TRUE(send_raw(p.client, counting(c.waiting)));
    ASSERT_TRUE(wait_pending(p.server, c.waiting));
  }
  char buffer[20];
  int status = -1, count = -1;
  // A time-out of 1 is 200 ms, which passes in full in each case because the bytes asked for never
  // all arrive.
  const std::string out = stdout_of([&] { status = TcpRead(&p.server, buffer, 20, &count, 1); });
  EXPECT_EQ(status_name(status), "TCP_ERR_TIMEOUT");
  EXPECT_EQ(count, c.waiting);
  EXPECT_EQ(out, c.out);
}

// With nothing waiting, the time-out strikes before the first recv, so not even a chunk line
// appears. With 10 bytes there, one recv succeeds and the wait for the other 10 expires.
INSTANTIATE_TEST_SUITE_P(Arrivals, ReadTimeOut,
                         ::testing::Values(ReadTimeOutCase{"NothingArrives", 0, ""},
                                           ReadTimeOutCase{"SecondChunkMissing", 10,
                                                           "recv returns 10; len=20\n"}));

// A negative time-out fails even though data is ready, and nothing is consumed or sent: the four
// bytes stay queued and the client receives none. TcpWrite still prints its request and dump,
// because that trace comes before the wait.
TEST_F(Loopback, NegativeTimeOutFailsFirstChunk) {
  ASSERT_TRUE(send_raw(p.client, counting(4)));
  ASSERT_TRUE(wait_pending(p.server, 4));
  char buffer[4];
  int status = -1, count = -1;
  std::string out = stdout_of([&] { status = TcpRead(&p.server, buffer, 4, &count, -1); });
  EXPECT_EQ(status_name(status), "TCP_ERR_TIMEOUT");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(pending(p.server), 4);

  const Bytes data = counting(3);
  out = stdout_of([&] { status = TcpWrite(&p.server, chars(data), 3, &count, -1); });
  EXPECT_EQ(status_name(status), "TCP_ERR_TIMEOUT");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "TcpWrite requests len=3\n 0x00 0x01 0x02\n");
  EXPECT_EQ(pending(p.client), 0);
}

// A value that poll's int of milliseconds cannot hold, and the largest of all.
class LongTimeOut : public Loopback, public ::testing::WithParamInterface<long> {};

TEST_P(LongTimeOut, DoesNotExpireEarly) {
  std::thread late([&] {
    // The delay must exceed what a truncated time-out would allow: 2^32 + 104 ms cut to 32 bits
    // leaves 104 ms, which would expire well before the data arrives at 400 ms.
    std::this_thread::sleep_for(400ms);
    send_raw(p.client, counting(4));
  });
  char buffer[4];
  int status = -1, count = -1;
  stdout_of([&] { status = TcpRead(&p.server, buffer, 4, &count, GetParam()); });
  late.join();
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, 4);
}

// 21474837 fifths are 2^32 + 104 ms.
INSTANTIATE_TEST_SUITE_P(Values, LongTimeOut, ::testing::Values(21474837L, LONG_MAX));

TEST_F(Loopback, WriteToStalledPeerTimesOut) {
  // Nobody reads the server side, so the buffers fill before 1 MiB is through. In non-blocking
  // mode send takes what fits and returns, which lets the time-out take effect.
  set_nonblocking(p.client);
  const Bytes data = counting(1 << 20);
  int status = -1, count = -1;
  const std::string out =
      stdout_of([&] { status = TcpWrite(&p.client, chars(data), 1 << 20, &count, 1); });
  EXPECT_EQ(status_name(status), "TCP_ERR_TIMEOUT");
  // A timed-out write still reports the part it handed over, so count lies strictly between
  // nothing and everything.
  EXPECT_GT(count, 0);
  EXPECT_LT(count, 1 << 20);
  // rfind with position 0 tests only for a prefix; later output is not checked.
  EXPECT_EQ(out.rfind("TcpWrite requests len=1048576\n" + kDump64, 0), 0u) << out.substr(0, 400);
}

// ---- writes --------------------------------------------------------------------------------

struct WriteCase {
  const char *name;
  int wind;
  int length;
  long timeout;
};

class WriteDelivers : public Loopback, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteDelivers, EveryByteInOrder) {
  const WriteCase &c = GetParam();
  Bytes message(static_cast<std::size_t>(c.length));
  // Byte 1 is 1, but byte 257 is 0x101 ^ 0x01 = 0x100, stored as 0. With counting() both would be
  // 1.
  for (std::size_t i = 0; i < message.size(); ++i)  // no period of 256: a misplaced chunk shows
    message[i] = static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16));
  Bytes received;
  // The reader has to run alongside the write, since a message larger than the socket buffers
  // could not be sent in full otherwise. received may be looked at only after the join.
  std::thread reader([&] { received = recv_raw(p.server, message.size()); });
  TcpWind = c.wind;
  int status = -1, count = -1;
  stdout_of([&] { status = TcpWrite(&p.client, chars(message), c.length, &count, c.timeout); });
  reader.join();
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, c.length);
  EXPECT_EQ(first_difference(received, message), "same");
}

// 1000 is no multiple of 7: 142 * 7 = 994 leaves a last piece of 6 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, WriteDelivers,
                         ::testing::Values(WriteCase{"SmallTcpWind", 7, 1000, 25},
                                           WriteCase{"ServiceMessageWithoutWait", 16384, 16384, 0},
                                           WriteCase{"LargerThanSocketBuffers", 16384, 300000,
                                                     25}));

// With no time-out, a non-blocking socket that is full is tried again at once.
TEST_F(Loopback, WriteRetriesWhileSocketFull) {
  set_nonblocking(p.client);
  const Bytes filler(65536, 0xee);
  std::size_t queued = 0;
  // The bound of 1000 rounds stops the loop on a socket that would never report being full; the
  // one-byte send below then confirms that no room is left.
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = ::send(p.client, filler.data(), filler.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(::send(p.client, filler.data(), 1, MSG_NOSIGNAL), -1) << "socket never filled";

  const Bytes message = counting(20000);
  Bytes received;
  std::thread drainer([&] {
    // The pause keeps the socket full while TcpWrite starts, so that at least one failed send
    // shows up in the trace.
    std::this_thread::sleep_for(50ms);
    received = recv_raw(p.server, queued + message.size());
  });
  int status = -1, count = -1;
  const std::string out =
      stdout_of([&] { status = TcpWrite(&p.client, chars(message), 20000, &count, 0); });
  drainer.join();
  EXPECT_EQ(status_name(status), "OK");
  EXPECT_EQ(count, 20000);
  // Fatal on purpose: the iterator at offset queued below is valid only if everything arrived.
  ASSERT_EQ(received.size(), queued + message.size());
  EXPECT_EQ(first_difference(Bytes(received.begin() + static_cast<long>(queued), received.end()),
                             message),
            "same");

  const std::string request = "TcpWrite requests len=20000\n" + kDump64;
  const std::string again = format("TcpWrite() : send() returns -1 with errno=%d\n", EAGAIN);
  ASSERT_EQ(out.rfind(request, 0), 0u) << out.substr(0, 400);
  const std::string rest = out.substr(request.size());
  EXPECT_GT(count_of(rest, again), 0);
  // The rest of the trace must be exactly as long as its retry lines together, so nothing else was
  // printed, not even between them. Their number depends on timing and is only required to be
  // above 0.
  EXPECT_EQ(rest.size(), again.size() * static_cast<std::size_t>(count_of(rest, again)))
      << "other lines than the send-failure line:\n"
      << rest.substr(0, 400);
}

struct ClosedCase {
  const char *name;
  void (*close)(Pair &);
  // Alternatives for the regular expression below, as Linux numbers: 32 is EPIPE, 104 is
  // ECONNRESET.
  const char *errnos;  // the send-failure line may say EPIPE or ECONNRESET
};

class WriteToClosed : public ::testing::TestWithParam<ClosedCase> {};

// SIGPIPE keeps its default disposition: raising it would kill the host.
TEST_P(WriteToClosed, FailsWithoutBrokenPipeSignal) {
  const ClosedCase &c = GetParam();
  // Runs in a host process because a SIGPIPE would end the whole test program. The signal is set
  // to default and unblocked first, as an inherited ignore or mask would hide it.
  HostProcess host([&c] {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    Pair pair;
    if (pair.open() != 0) return 2;
    c.close(pair);
    const Bytes data = counting(100);
    // The first write after the peer closed may still be taken; its reset fails a later one.
    for (int i = 0; i < 100; ++i) {
      int count = 0;
      const int status = TcpWrite(&pair.client, chars(data), 100, &count, 25);
      // The first failure decides the result: only TCP_ERR_SEND counts as success. Up to 100
      // attempts, 10 ms apart, leave time for the peer's reset to arrive.
      if (status != 0) return status == TCP_ERR_SEND ? 0 : 1;
      std::this_thread::sleep_for(10ms);
    }
    return 3;
  });
  const auto exit = host.wait_exit(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_NE(*exit, 128 + SIGPIPE) << "killed by SIGPIPE";
  EXPECT_EQ(*exit, 0)
      << "1: other status than TCP_ERR_SEND, 2: no connection, 3: writes never failed";
  // The nine lines are the dump of 100 bytes: eight rows for the first 64 and the empty line. The
  // end anchor demands that the failure line is the last output.
  const std::regex last(
      "TcpWrite requests len=100\n(.*\n){9}TcpWrite\\(\\) : send\\(\\) returns -1 with errno=(" +
      std::string(c.errnos) + ")\n$");
  EXPECT_TRUE(std::regex_search(host.out(), last)) << host.out();
}

// Shutting down the own side gives EPIPE alone, while after a peer's close the error depends on
// when the reset is noticed.
INSTANTIATE_TEST_SUITE_P(
    Sides, WriteToClosed,
    ::testing::Values(ClosedCase{"PeerClosed", [](Pair &p) { TcpClose(&p.server); }, "32|104"},
                      ClosedCase{"OwnSideShutForWriting",
                                 [](Pair &p) { ::shutdown(p.client, SHUT_WR); }, "32"}));

// ---- TcpWind ---------------------------------------------------------------------------------

struct WindCase {
  const char *name;
  int wind;
  // The case itself decides whether to hand count on, which lets NoCountPointer pass null instead.
  int (*call)(Pair &p, int *count);
  int wind_after;
};

class TcpWindRepair : public Loopback, public ::testing::WithParamInterface<WindCase> {};

TEST_P(TcpWindRepair, OnCallsWithCountPointer) {
  const WindCase &c = GetParam();
  ASSERT_TRUE(send_raw(p.client, counting(4)));
  ASSERT_TRUE(wait_pending(p.server, 4));
  TcpWind = c.wind;
  int count = -1;
  // Output and status are both dropped, since some cases are meant to fail; only the effect on
  // TcpWind matters.
  stdout_of([&] { c.call(p, &count); });
  EXPECT_EQ(TcpWind, c.wind_after);
}

// At namespace scope because the lambdas in the table must not capture anything to convert to
// plain function pointers.
char buffer4[4];

// Values of 0 or below become 16384 and a positive 3 is kept. The repair happens even when the
// length of -1 is refused, but not without a count pointer, where -5 stays.
INSTANTIATE_TEST_SUITE_P(
    Calls, TcpWindRepair,
    ::testing::Values(
        WindCase{"ReadNegative", -5,
                 [](Pair &p, int *n) { return TcpRead(&p.server, buffer4, 4, n, 25); }, 16384},
        WindCase{"WriteNegative", -5,
                 [](Pair &p, int *n) { return TcpWrite(&p.client, buffer4, 4, n, 25); }, 16384},
        WindCase{"WriteZero", 0,
                 [](Pair &p, int *n) { return TcpWrite(&p.client, buffer4, 4, n, 25); }, 16384},
        WindCase{"RefusedLength", -5,
                 [](Pair &p, int *n) { return TcpRead(&p.server, buffer4, -1, n, 25); }, 16384},
        WindCase{"NoCountPointer", -5,
                 [](Pair &p, int *) { return TcpWrite(&p.client, buffer4, 4, nullptr, 25); }, -5},
        WindCase{"PositiveKept", 3,
                 [](Pair &p, int *n) { return TcpRead(&p.server, buffer4, 4, n, 25); }, 3}));

// ---- descriptors beyond the select limit -----------------------------------------------------

TEST_F(Loopback, DescriptorsAbove1024Work) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The hard limit cannot be raised without privileges, so the test is skipped; a low soft limit
  // is raised below. 1200 leaves room for descriptors 1100 to 1102.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = 1200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  move_to(p.listener, 1100);
  move_to(p.client, 1101);
  move_to(p.server, 1102);
  // move_to leaves the old number in place when dup2 fails, so this shows whether the move worked.
  ASSERT_EQ(p.server, 1102);

  // Works on a copy because TcpOpen replaces the slot's value. No client is queued yet, so this
  // accept waits 200 ms and times out; the next one finds the late client.
  int slot = p.listener;
  EXPECT_EQ(status_name(TcpOpen(&slot, nullptr, 0, 0, 1)), "TCP_ERR_TIMEOUT");
  int late = -1;
  ASSERT_EQ(status_name(TcpOpen(&late, "127.0.0.1", 0, kPort, 0)), "OK");
  slot = p.listener;
  EXPECT_EQ(status_name(TcpOpen(&slot, nullptr, 0, 0, 25)), "OK");
  // If the accept failed, slot may still be the listener, which p closes itself.
  if (slot != p.listener) ::close(slot);
  ::close(late);

  const Bytes data = counting(5);
  char buffer[5];
  int written = -1, got = -1, count = -1;
  stdout_of([&] {
    written = TcpWrite(&p.client, chars(data), 5, &count, 25);
    got = TcpRead(&p.server, buffer, 5, &count, 25);
  });
  EXPECT_EQ(status_name(written), "OK");
  EXPECT_EQ(status_name(got), "OK");
  EXPECT_EQ(hex(Bytes(buffer, buffer + 5)), hex(data));
  // The five bytes are used up, so this read has to wait on the high descriptor until its time-out
  // passes.
  const std::string out = stdout_of([&] { got = TcpRead(&p.server, buffer, 1, &count, 1); });
  EXPECT_EQ(status_name(got), "TCP_ERR_TIMEOUT");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace mirvo::test
