// TcpRead and TcpWrite on a real loopback connection whose other end moves
// the bytes in pieces of the fuzzer's choosing, pauses, stops early, closes
// or resets, and changes TcpWind between its pieces.
//
// Input: flags, TcpWind, the length (2 bytes, at most 24576), the cut (2 bytes), then the
// peer's schedule, one byte a piece, used in turn.
//   flags bit 0     TcpWrite (else TcpRead)
//         bit 1     the library's socket is non-blocking
//         bit 2     the peer stops after `cut` bytes and closes
//         bits 3-4  time-out: 0, 3, 10 or 25 fifths of a second
//         bit 5     the peer sets TcpWind before each piece
//         bit 6     small socket buffers, so that sends are partial
//         bit 7     the peer resets instead of closing
//   schedule byte  piece size (b & 0x3f) + 1, times 64 when bit 6 is set;
//                  bit 7: pause 100 us before the piece, every 16th piece
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "loopback.h"
#include "mirvotransfer.h"

using namespace mirvo::fuzz;

namespace {

// Beyond a message and a half, longer transfers only take longer.
constexpr std::size_t max_length = 24576;

int listener = -1;
int listener_port = 0;

struct Pair {
  int library = -1;
  int peer = -1;
};

Pair open_pair(bool small_buffers) {
  Pair pair;
  pair.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  expect(pair.peer >= 0, "socket() failed");
  if (small_buffers) {
    const int size = 4096;
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(listener_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's alarm can interrupt the connect; the connection then goes on
  // by itself, and is waited for.
  if (::connect(pair.peer, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    expect(errno == EINTR, "connect() failed");
    pollfd ready{pair.peer, POLLOUT, 0};
    int polled = -1;
    do polled = ::poll(&ready, 1, 10000);
    while (polled < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    expect(polled == 1 && ::getsockopt(pair.peer, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
               error == 0,
           "connect() failed");
  }
  do pair.library = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  while (pair.library < 0 && errno == EINTR);
  expect(pair.library >= 0, "accept() failed");
  if (small_buffers) {
    const int size = 4096;
    ::setsockopt(pair.library, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return pair;
}

int wind_of(std::uint8_t b) {
  if (b == 0) return 0;
  if (b >= 0xf0) return -(b - 0xef);
  if (b >= 0x80) return (b - 0x7f) * 512;
  return b;
}

void set_wind(int value) { std::atomic_ref<int>(TcpWind).store(value, std::memory_order_relaxed); }

Bytes payload(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
  return bytes;
}

struct Plan {
  bool write, nonblocking, cut, winds, small, reset;
  long timeout;
  int wind;
  std::size_t length, cut_at;
  Bytes schedule;

  std::size_t piece(std::size_t n) const {
    if (schedule.empty()) return small ? 64 : 4096;
    const std::uint8_t b = schedule[n % schedule.size()];
    return (static_cast<std::size_t>(b & 0x3f) + 1) * (small ? 64 : 1);
  }
  void before_piece(std::size_t n) const {
    if (schedule.empty()) return;
    const std::uint8_t b = schedule[n % schedule.size()];
    if ((b & 0x80) && n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (winds) set_wind(wind_of(b));
  }
  // Waits in the library may expire only at the shortest time-out.
  bool may_expire() const { return timeout == 3; }
};

// A reading peer closes for good, so that what arrives later is refused
// (with a reset) instead of filling its buffer.
void end_peer(const Plan &plan, int &fd) {
  if (plan.reset)
    close_with_reset(fd);
  else if (plan.write)
    ::close(fd);
  else {
    ::shutdown(fd, SHUT_WR);
    return;
  }
  fd = -1;
}

void close_both(Pair &pair) {
  for (int *fd : {&pair.library, &pair.peer})
    if (*fd >= 0) close_with_reset(*fd);
  pair = Pair{};
}

void check_read(const Plan &plan, Pair &pair) {
  const Bytes sent = payload(plan.length, static_cast<std::uint8_t>(plan.wind));
  const std::size_t goal = plan.cut ? plan.cut_at : plan.length;
  std::thread peer([&] {
    std::size_t done = 0;
    for (std::size_t n = 0; done < goal; ++n) {
      plan.before_piece(n);
      const std::size_t piece = std::min(plan.piece(n), goal - done);
      if (!send_all(pair.peer, sent.data() + done, piece)) break;
      done += piece;
    }
    if (plan.cut) end_peer(plan, pair.peer);
  });
  Bytes got(plan.length + 1, 0xee);
  int count = -1;
  int slot = pair.library;
  const int status = TcpRead(&slot, reinterpret_cast<char *>(got.data()),
                             static_cast<int>(plan.length), &count, plan.timeout);
  // A peer still sending to a read that gave up is refused.
  close_with_reset(pair.library);
  pair.library = -1;
  peer.join();

  expect(count >= 0 && static_cast<std::size_t>(count) <= plan.length, "count out of range");
  expect(std::equal(got.begin(), got.begin() + count, sent.begin()),
         "bytes differ from those sent");
  expect(got[plan.length] == 0xee, "read past the length");
  expect(status == 0 || status == TCP_ERR_RECV || status == TCP_ERR_TIMEOUT, "unexpected status");
  if (status == 0)
    expect(static_cast<std::size_t>(count) == plan.length, "success with bytes missing");
  const bool waits = !plan.nonblocking || plan.timeout != 0;
  if (!plan.cut && waits && !plan.may_expire())
    expect(status == 0, "read failed although every byte came");
  if (plan.cut && waits && !plan.may_expire() && plan.cut_at < plan.length) {
    expect(status == TCP_ERR_RECV, "a closed peer is not reported as such");
    if (!plan.reset)
      expect(static_cast<std::size_t>(count) == plan.cut_at, "bytes before the close were lost");
  }
}

void check_write(const Plan &plan, Pair &pair) {
  const Bytes sent = payload(plan.length, static_cast<std::uint8_t>(plan.wind));
  Bytes received;
  std::thread peer([&] {
    std::vector<std::uint8_t> buffer(4096 * 64);
    const std::size_t goal = plan.cut ? plan.cut_at : plan.length;
    for (std::size_t n = 0; received.size() < goal; ++n) {
      plan.before_piece(n);
      const std::size_t want =
          std::min<std::size_t>({plan.piece(n), goal - received.size(), buffer.size()});
      const ssize_t got = ::recv(pair.peer, buffer.data(), want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + got);
    }
    if (plan.cut) end_peer(plan, pair.peer);
  });
  int count = -1;
  int slot = pair.library;
  const int status = TcpWrite(&slot, reinterpret_cast<const char *>(sent.data()),
                              static_cast<int>(plan.length), &count, plan.timeout);
  // A peer still waiting for bytes that will never come sees the end.
  ::shutdown(pair.library, SHUT_WR);
  peer.join();

  expect(count >= 0 && static_cast<std::size_t>(count) <= plan.length, "count out of range");
  expect(received.size() <= static_cast<std::size_t>(count), "the peer got more than was written");
  expect(std::equal(received.begin(), received.end(), sent.begin()),
         "the peer got other bytes than were written");
  expect(status == 0 || status == TCP_ERR_SEND || status == TCP_ERR_TIMEOUT, "unexpected status");
  if (status == 0)
    expect(static_cast<std::size_t>(count) == plan.length, "success with bytes unsent");
  if (!plan.cut && !plan.may_expire()) {
    expect(status == 0, "write failed although the peer read everything");
    expect(received.size() == plan.length, "the peer did not get every byte");
  }
  if (status == TCP_ERR_TIMEOUT) expect(plan.may_expire(), "a write timed out at a long time-out");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_stdout();
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  expect(listener >= 0 &&
             ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
             ::listen(listener, 16) == 0 &&
             ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0,
         "no listening socket");
  listener_port = ntohs(address.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  static constexpr long timeouts[] = {0, 3, 10, 25};
  Plan plan{};
  plan.write = flags & 1;
  plan.nonblocking = flags & 2;
  plan.cut = flags & 4;
  plan.timeout = timeouts[(flags >> 3) & 3];
  plan.winds = flags & 0x20;
  plan.small = flags & 0x40;
  plan.reset = flags & 0x80;
  plan.wind = wind_of(input.byte());
  plan.length = input.byte();
  plan.length |= static_cast<std::size_t>(input.byte()) << 8;
  plan.length %= max_length + 1;
  plan.cut_at = input.byte();
  plan.cut_at |= static_cast<std::size_t>(input.byte()) << 8;
  plan.cut_at %= plan.length + 1;
  // Nothing to read and nobody closing: a waiting read would only expire.
  if (plan.length == 0) plan.cut = true;
  plan.schedule.assign(input.rest(), input.rest() + input.left());

  set_wind(plan.wind);
  Pair pair = open_pair(plan.small);
  if (plan.nonblocking) ::fcntl(pair.library, F_SETFL, O_NONBLOCK);
  if (plan.write)
    check_write(plan, pair);
  else
    check_read(plan, pair);
  if (!plan.winds && plan.wind <= 0) expect(TcpWind == 16384, "TcpWind not repaired");

  // No TIME_WAIT left behind: inputs come faster than it expires.
  close_both(pair);
  return 0;
}
