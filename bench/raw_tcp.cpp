// Raw TCP, the library's socket layer alone, and the hand-off model: what one
// stream of 16384-byte messages costs without the library, through TcpWrite,
// and with a producer thread handing each message to a sender thread the way
// the library's one-place hand-off does.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bench.h"
#include "mirvotransfer.h"

namespace mirvo::bench {

namespace {

// Two message buffers used in turn, as an overlapping producer needs.
struct Buffers {
  alignas(64) char data[2][message_size];
  Buffers() {
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < message_size; ++i) data[b][i] = char(i * 7 + b);
  }
};

int accept_one(Shared &shared, int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) fail(shared, "accept failed: %s", std::strerror(errno));
  return fd;
}

// The straightforward hand-off: post under M1 and signal C1, finish under M2
// and signal C2, every time.
class PlainHandoff {
 public:
  void post(const char *data, int size) {
    std::lock_guard lock(m1_);
    data_ = data;
    size_ = size;
    running_.store(1);
    c1_.notify_one();
  }
  void take(const char **data, int *size) {
    std::unique_lock lock(m1_);
    c1_.wait(lock, [this] { return running_.load() != 0; });
    *data = data_;
    *size = size_;
  }
  void finish() {
    std::lock_guard lock(m2_);
    running_.store(0);
    c2_.notify_one();
  }
  void wait_finished() {
    std::unique_lock lock(m2_);
    c2_.wait(lock, [this] { return running_.load() == 0; });
  }

 private:
  std::mutex m1_, m2_;
  std::condition_variable c1_, c2_;
  std::atomic<int> running_{0};
  const char *data_ = nullptr;
  int size_ = 0;
};

// The same hand-off with the two changes the library's data path wants: a
// bounded spin on the flag before sleeping, and a signal only when the other
// side sleeps. The spin is bounded in time, so an idle side soon sleeps;
// with a budget of 0 it does not spin at all.
class SpinHandoff {
 public:
  explicit SpinHandoff(double spin_us) : spin_ns_(std::int64_t(spin_us * 1000)) {}

  void post(const char *data, int size) {
    std::lock_guard lock(m1_);
    data_ = data;
    size_ = size;
    running_.store(1, std::memory_order_release);
    if (sender_sleeps_) c1_.notify_one();
  }
  void take(const char **data, int *size) {
    spin_until([this] { return running_.load(std::memory_order_acquire) != 0; });
    std::unique_lock lock(m1_);
    while (running_.load() == 0) {
      sender_sleeps_ = true;
      c1_.wait(lock);
      sender_sleeps_ = false;
    }
    *data = data_;
    *size = size_;
  }
  void finish() {
    std::lock_guard lock(m2_);
    running_.store(0, std::memory_order_release);
    if (producer_sleeps_) c2_.notify_one();
  }
  void wait_finished() {
    if (spin_until([this] { return running_.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock lock(m2_);
    while (running_.load() != 0) {
      producer_sleeps_ = true;
      c2_.wait(lock);
      producer_sleeps_ = false;
    }
  }

 private:
  template <typename Ready>
  bool spin_until(Ready ready) const {
    if (spin_ns_ == 0) return ready();
    std::int64_t deadline = 0;
    for (unsigned i = 0;; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
      if ((i & 63) == 63) {
        const std::int64_t now = now_ns();
        if (deadline == 0)
          deadline = now + spin_ns_;
        else if (now > deadline)
          return false;
      }
    }
  }

  const std::int64_t spin_ns_;
  std::mutex m1_, m2_;
  std::condition_variable c1_, c2_;
  std::atomic<int> running_{0};
  bool sender_sleeps_ = false;    // under m1_
  bool producer_sleeps_ = false;  // under m2_
  const char *data_ = nullptr;
  int size_ = 0;
};

template <typename Handoff>
int run_handoff(const CaseSpec &bench_case, const Options &options, Shared &shared, int fd,
                Handoff &handoff) {
  auto buffers = std::make_unique<Buffers>();
  std::atomic<bool> send_failed{false};
  std::thread sender([&] {
    for (;;) {
      const char *data;
      int size;
      handoff.take(&data, &size);
      if (size == 0) {
        handoff.finish();
        return;
      }
      if (bench_case.through_tcpwrite) {
        int slot = fd, count = 0;
        if (TcpWrite(&slot, data, size, &count, 125) != 0) send_failed = true;
      } else if (!send_all(fd, data, std::size_t(size))) {
        send_failed = true;
      }
      if (!send_failed) ++shared.sent;
      handoff.finish();
    }
  });

  const SenderWindow window;
  Pacer pacer(options.seconds, options.rate);
  std::int64_t before = 0;
  for (unsigned i = 0; !send_failed && pacer.next(&before); ++i) {
    handoff.wait_finished();
    handoff.post(buffers->data[i & 1], message_size);
    if (!bench_case.overlap) handoff.wait_finished();
    record(shared, now_ns() - before);
  }
  handoff.wait_finished();
  handoff.post(nullptr, 0);
  sender.join();
  shutdown(fd, SHUT_WR);
  window.end(shared);
  if (send_failed) fail(shared, "send failed in the hand-off model");
  return send_failed ? 1 : 0;
}

// As the library's sender thread writes: a non-blocking socket, the trace
// lines on /dev/null, the case's TcpWind.
void prepare_for_tcpwrite(const CaseSpec &bench_case, int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 1);
  if (bench_case.buffer > 0) TcpWind = bench_case.buffer;
}

// One message after another for the run's length, each `send` timed; a
// failing `send` has reported its failure.
template <typename Send>
int send_for_the_run(const Options &options, Shared &shared, const int &fd, Send send) {
  auto buffers = std::make_unique<Buffers>();
  const SenderWindow window;
  Pacer pacer(options.seconds, options.rate);
  for (std::int64_t before = 0; pacer.next(&before);) {
    if (!send(buffers->data[0])) return 1;
    ++shared.sent;
    record(shared, now_ns() - before);
  }
  shutdown(fd, SHUT_WR);
  window.end(shared);
  return 0;
}

}  // namespace

int raw_sender(const CaseSpec &bench_case, const Options &options, Shared &shared, int listener) {
  const int fd = accept_one(shared, listener);
  if (fd < 0) return 1;
  if (bench_case.commands_first) {
    // CMD_INIT and its reply, then CMD_READ, as on the library's data port.
    char command[12];
    if (!recv_all(fd, command, sizeof command) || !send_all(fd, command, sizeof command) ||
        !recv_all(fd, command, sizeof command)) {
      fail(shared, "command exchange failed");
      return 1;
    }
  }
  shared.sndbuf = sndbuf_of(fd);
  return send_for_the_run(options, shared, fd, [&](const char *message) {
    if (send_all(fd, message, message_size)) return true;
    fail(shared, "send failed: %s", std::strerror(errno));
    return false;
  });
}

// The library's socket layer alone: TcpWrite on a non-blocking socket, as
// the sender thread writes a data message, with its trace on /dev/null.
int socket_layer_sender(const CaseSpec &bench_case, const Options &options, Shared &shared,
                        int listener) {
  int fd = accept_one(shared, listener);
  if (fd < 0) return 1;
  shared.sndbuf = sndbuf_of(fd);
  prepare_for_tcpwrite(bench_case, fd);
  return send_for_the_run(options, shared, fd, [&](const char *message) {
    int count = 0;
    const int status = TcpWrite(&fd, message, message_size, &count, 125);
    if (status == 0) return true;
    fail(shared, "TcpWrite failed: 0x%x", static_cast<unsigned>(status));
    return false;
  });
}

int handoff_sender(const CaseSpec &bench_case, const Options &options, Shared &shared,
                   int listener) {
  const int fd = accept_one(shared, listener);
  if (fd < 0) return 1;
  shared.sndbuf = sndbuf_of(fd);
  if (bench_case.through_tcpwrite) prepare_for_tcpwrite(bench_case, fd);
  if (bench_case.kind == Kind::handoff_spin || bench_case.kind == Kind::handoff_blocking) {
    SpinHandoff handoff(bench_case.kind == Kind::handoff_spin ? options.spin_us : 0);
    return run_handoff(bench_case, options, shared, fd, handoff);
  }
  PlainHandoff handoff;
  return run_handoff(bench_case, options, shared, fd, handoff);
}

int stream_reader(const CaseSpec &bench_case, const Options &options, Shared &shared, int port) {
  const int fd = connect_loopback(port, bench_case.buffer, 5.0);
  if (fd < 0) {
    fail(shared, "connect failed: %s", std::strerror(errno));
    return 1;
  }
  shared.rcvbuf = rcvbuf_of(fd);
  if (bench_case.commands_first) {
    char command[12] = {0, 0, 0, 1};
    char reply[12];
    if (!send_all(fd, command, sizeof command) || !recv_all(fd, reply, sizeof reply)) return 1;
    command[3] = 2;
    if (!send_all(fd, command, sizeof command)) return 1;
  }
  // Only the receiver that talked first plays a server.
  const bool quickack = options.quickack && bench_case.commands_first;
  auto buffer = std::make_unique<char[]>(receive_chunk);
  const double cpu_start = cpu_seconds_self();
  for (;;) {
    const ssize_t got = recv(fd, buffer.get(), receive_chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fail(shared, "recv failed: %s", std::strerror(errno));
      return 1;
    }
    if (got == 0) break;
    if (quickack) quick_ack(fd);
    if (shared.bytes == 0) shared.first_ns = now_ns();
    shared.bytes += std::uint64_t(got);
  }
  shared.last_ns = now_ns();
  shared.receiver_cpu = cpu_seconds_self() - cpu_start;
  shared.messages = shared.bytes / message_size;
  close(fd);
  return 0;
}

}  // namespace mirvo::bench
