#include "host.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "block_stamp.h"
#include "mirvotransfer.h"
#include "session_kind.h"

// The host routines. An error report is a finding, the banner is not. No
// signal is blocked: a write to a closed peer must never raise SIGPIPE, and
// if it did the host would die and the soak would see it.
extern "C" int msgDefineMessage(int, int, int level, int, const char *text) {
  if (level != 3)
    std::fprintf(stderr, "error report from the library: %s\n", text != nullptr ? text : "");
  return 0;
}

extern "C" void signal_block(void) {}

namespace mirvo::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSessionStartLimit = 30s;
// A data-message write waits up to 25 s before it fails.
constexpr auto kSessionEndLimit = 120s;
constexpr auto kOrderLimit = 300s;

template <typename Condition>
bool eventually(Condition condition, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

bool read_record(int fd, void *record, std::size_t size) {
  auto *bytes = static_cast<char *>(record);
  const auto deadline = Clock::now() + kOrderLimit;
  while (size > 0) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) == 0) {
      if (Clock::now() > deadline) return false;
      continue;
    }
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_record(int fd, const void *record, std::size_t size) {
  // Records are far smaller than PIPE_BUF: one write moves each whole.
  for (;;) {
    const ssize_t put = ::write(fd, record, size);
    if (put < 0 && errno == EINTR) continue;
    return put == static_cast<ssize_t>(size);
  }
}

class Producer {
 public:
  std::uint64_t next_sequence() const { return next_sequence_; }

  // Every block gets a fresh sequence number, also one the library refuses,
  // so that a refused block arriving anyway shows as a stranger.
  int send_next() {
    tools::stamp_block(message_ + MIRVO_CONTROL_SIZE, next_sequence_++);
    return MIRVOtransferTxData(reinterpret_cast<char *>(message_ + MIRVO_CONTROL_SIZE), 0,
                               MIRVO_PAYLOAD_SIZE);
  }

 private:
  // The library writes the message header into the 12 bytes in front of the block.
  alignas(64) unsigned char message_[MIRVO_MESSAGE_SIZE] = {};
  std::uint64_t next_sequence_ = 0;
};

void pause_for(std::uint32_t nanoseconds) {
  const auto end = Clock::now() + std::chrono::nanoseconds(nanoseconds);
  while (Clock::now() < end) {
  }
}

Outcome run_session(const Order &order, Producer &producer) {
  Outcome outcome;
  outcome.first_sequence = producer.next_sequence();
  if (!eventually([] { return MIRVOtransferStatus() == 1; }, kSessionStartLimit)) {
    outcome.problem = HostProblem::no_session;
    return outcome;
  }

  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<bool> producer_done{false};
  std::thread closer;
  if (order.kind == Kind::close_racing) {
    closer = std::thread([&] {
      const bool due = eventually(
          [&] { return producer_done.load() || acknowledged.load() >= order.close_after; },
          kSessionEndLimit);
      // A Close after the session ended would stay pending for the next one.
      if (!due || producer_done.load()) return;
      pause_for(order.close_delay_ns);
      MIRVOtransferClose();
    });
  }

  const auto deadline = Clock::now() + kSessionEndLimit;
  for (;;) {
    if (order.kind == Kind::close && acknowledged.load() == order.close_after) {
      MIRVOtransferClose();
      break;
    }
    if (producer.send_next() != 0) {
      ++outcome.refused;
      if (order.kind == Kind::close) outcome.problem = HostProblem::refused_early;
      break;
    }
    acknowledged.fetch_add(1);
    if (Clock::now() > deadline) {
      outcome.problem = HostProblem::session_never_ended;
      break;
    }
  }
  producer_done = true;
  if (closer.joinable()) closer.join();
  outcome.acknowledged = acknowledged.load();

  // The next order's session must not be mistaken for this one.
  if (!eventually([] { return MIRVOtransferStatus() == 0; }, kSessionEndLimit)) {
    if (outcome.problem == HostProblem::none) outcome.problem = HostProblem::session_never_ended;
  } else if (!eventually([] { return MIRVOtransferState() == 0; }, 5s)) {
    if (outcome.problem == HostProblem::none) outcome.problem = HostProblem::block_still_busy;
  }
  return outcome;
}

}  // namespace

int run_host(int order_fd, int outcome_fd) {
  // Line by line, so the server side sees "Waiting network connection
  // request" as soon as the sender thread prints it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit(kAddressText) != 0) {
    std::fprintf(stderr, "mirvo-soak host: MIRVOtransferInit failed\n");
    return 1;
  }
  const auto producer = std::make_unique<Producer>();
  for (;;) {
    Order order;
    if (!read_record(order_fd, &order, sizeof order)) return 1;
    if (order.quit != 0) return 0;
    const Outcome outcome = run_session(order, *producer);
    if (!write_record(outcome_fd, &outcome, sizeof outcome)) return 1;
  }
}

}  // namespace mirvo::soak
