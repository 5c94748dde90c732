// This library: a host that streams blocks through MIRVOtransferTxData, and
// a receiver that plays the server on the data port.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "bench.h"
#include "mirvotransfer.h"

// The bench host's own routines: the banner is not worth a line per run;
// error reports go to the host's standard error, which the driver keeps.
extern "C" int msgDefineMessage(int, int, int level, int, const char *text) {
  if (level >= 5 && text != nullptr) {
    const std::string line = std::string("msgDefineMessage: ") + text + "\n";
    if (write(2, line.data(), line.size()) < 0) return 0;
  }
  return 0;
}

extern "C" void signal_block(void) {}

namespace mirvo::bench {

namespace {

// A producer's block: 12 bytes of room for the header, then the payload.
struct Block {
  alignas(64) char message[message_size];
  char *payload() { return message + MIRVO_CONTROL_SIZE; }
};

bool wait_for_session(double patience_s) {
  const std::int64_t deadline = now_ns() + std::int64_t(patience_s * 1e9);
  while (MIRVOtransferStatus() == 0) {
    if (now_ns() > deadline) return false;
    usleep(1000);
  }
  return true;
}

std::uint32_t little_endian_word(const char *bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

bool command(int fd, int code, Shared &shared) {
  char message[MIRVO_CONTROL_SIZE] = {};
  message[3] = char(code);
  char reply[MIRVO_CONTROL_SIZE];
  if (!send_all(fd, message, sizeof message)) {
    fail(shared, "command %d not sent", code);
    return false;
  }
  if (code == CMD_READ) return true;  // streaming begins, no reply
  if (!recv_all(fd, reply, sizeof reply) || little_endian_word(reply) != REPLY_OK) {
    fail(shared, "command %d not answered with REPLY_OK", code);
    return false;
  }
  return true;
}

bool is_data_header(const char *bytes) {
  if (little_endian_word(bytes) != REPLY_OK) return false;
  for (int i = 4; i < MIRVO_CONTROL_SIZE; ++i)
    if (bytes[i] != 0x5A) return false;
  return true;
}

}  // namespace

int library_host(const CaseSpec &bench_case, const Options &options, Shared &shared) {
  // The library prints its trace on stdout whatever verbose says.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 1);
  if (bench_case.buffer > 0) TcpWind = bench_case.buffer;
  if (bench_case.stranger_churn) setenv("MIRVO_ALLOW", "127.0.0.1", 1);
  MIRVOtransferSetVerbose(0);
  MIRVOtransferUseOverlap(bench_case.overlap ? 1 : 0);
  if (MIRVOtransferInit("127.0.0.1") != 0) {
    fail(shared, "MIRVOtransferInit failed");
    return 1;
  }
  if (!wait_for_session(20.0)) {
    fail(shared, "no streaming session within 20 s");
    return 1;
  }
  auto blocks = std::make_unique<Block[]>(2);
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < MIRVO_PAYLOAD_SIZE; ++i) blocks[b].payload()[i] = char(i * 7 + b);

  const SenderWindow window;
  Pacer pacer(options.seconds, options.rate);
  std::int64_t before = 0;
  for (unsigned i = 0; pacer.next(&before); ++i) {
    if (MIRVOtransferTxData(blocks[i & 1].payload(), 0, MIRVO_PAYLOAD_SIZE) != 0) {
      ++shared.failed_calls;
      fail(shared, "MIRVOtransferTxData returned -1 after %u blocks", i);
      return 1;
    }
    ++shared.sent;
    record(shared, now_ns() - before);
  }
  MIRVOtransferTxWait();
  // Size 0: the end-of-data message, which the receiver's clock stops on.
  MIRVOtransferTxData(blocks[0].payload(), 0, 0);
  MIRVOtransferTxWait();
  window.end(shared);

  // The session stays open with nothing to send: the sender thread waits
  // for a post, and that wait should cost nothing. Measured once the
  // receiver has the whole stream, so that no queued data is still moving.
  const std::int64_t patience = now_ns() + 10 * std::int64_t(1000000000);
  while (std::atomic_ref<std::int64_t>(shared.last_ns).load() == 0 && now_ns() < patience)
    usleep(1000);
  usleep(20000);
  const double idle_start = cpu_seconds_self();
  const std::int64_t idle_begin = now_ns();
  usleep(static_cast<useconds_t>(options.idle_seconds * 1e6));
  shared.idle_cpu = cpu_seconds_self() - idle_start;
  shared.idle_seconds = double(now_ns() - idle_begin) / 1e9;
  return 0;
}

int library_receiver(const CaseSpec &bench_case, const Options &options, Shared &shared) {
  const int fd = connect_loopback(MIRVO_DATA_PORT, bench_case.buffer, 20.0);
  if (fd < 0) {
    fail(shared, "no connection to the data port: %s", std::strerror(errno));
    return 1;
  }
  shared.rcvbuf = rcvbuf_of(fd);
  if (!command(fd, CMD_INIT, shared) || !command(fd, CMD_READ, shared)) return 1;

  // Only the headers are looked at: the payload is skipped where it lies.
  auto buffer = std::make_unique<char[]>(receive_chunk);
  char header[MIRVO_CONTROL_SIZE];
  std::size_t header_have = 0;
  std::size_t skip = 0;  // payload bytes of the current message still to come
  const double cpu_start = cpu_seconds_self();
  bool ended = false;
  while (!ended) {
    const ssize_t got = recv(fd, buffer.get(), receive_chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fail(shared, "data connection ended before the end-of-data message");
      return 1;
    }
    if (options.quickack) quick_ack(fd);
    if (shared.bytes == 0) shared.first_ns = now_ns();
    shared.bytes += std::uint64_t(got);
    for (std::size_t at = 0, size = std::size_t(got); at < size && !ended;) {
      if (skip > 0) {
        const std::size_t n = std::min(skip, size - at);
        skip -= n;
        at += n;
        continue;
      }
      const std::size_t n = std::min(sizeof header - header_have, size - at);
      std::memcpy(header + header_have, buffer.get() + at, n);
      header_have += n;
      at += n;
      if (header_have < sizeof header) continue;
      header_have = 0;
      if (little_endian_word(header) == REPLY_NOREAD) {
        ended = true;
      } else {
        if (!is_data_header(header)) ++shared.bad_messages;
        ++shared.messages;
        skip = MIRVO_PAYLOAD_SIZE;
      }
    }
  }
  shared.receiver_cpu = cpu_seconds_self() - cpu_start;
  std::atomic_ref<std::int64_t>(shared.last_ns).store(now_ns());
  close(fd);
  return 0;
}

}  // namespace mirvo::bench
