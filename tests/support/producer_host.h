#pragma once
// Both sides of a transfer scenario: producer helpers that run inside the
// host child, and checks the scripted server applies to what arrives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_process.h"
#include "mirvotransfer.h"
#include "peer.h"
#include "scripted_host.h"
#include "stall_wait.h"
#include "wire_protocol.h"

namespace mirvo::test {

// Producer buffers: 12 bytes of room in front of each block.
struct Blocks {
  explicit Blocks(int count) : storage(static_cast<std::size_t>(count) * wire::kMessageSize) {}
  char *block(int i) {
    return storage.data() + static_cast<std::size_t>(i) * wire::kMessageSize + wire::kControlSize;
  }
  std::vector<char> storage;
};

// Payload byte j of the block tagged `tag`; 41 is odd, so tags 0-255 differ
// at every position.
inline std::uint8_t pattern(int tag, int j) { return static_cast<std::uint8_t>(tag * 41 + j); }

inline void fill(char *block, int tag) {
  for (int j = 0; j < wire::kPayloadSize; ++j) block[j] = static_cast<char>(pattern(tag, j));
}

inline ::testing::AssertionResult is_data_message(const std::optional<Bytes> &message, int tag) {
  if (!message) return ::testing::AssertionFailure() << "no data message (tag " << tag << ")";
  if (message->size() != wire::kMessageSize)
    return ::testing::AssertionFailure() << "message of " << message->size() << " bytes";
  const Bytes header(message->begin(), message->begin() + wire::kControlSize);
  if (hex(header) != "00 00 00 00 5a 5a 5a 5a 5a 5a 5a 5a")
    return ::testing::AssertionFailure() << "tag " << tag << ": header " << hex(header);
  for (int j = 0; j < wire::kPayloadSize; ++j) {
    const auto got = (*message)[static_cast<std::size_t>(wire::kControlSize + j)];
    if (got != pattern(tag, j)) {
      const auto from = message->begin() + wire::kControlSize;
      return ::testing::AssertionFailure()
             << "tag " << tag << ": payload byte " << j << " is " << hex({got}) << ", expected "
             << hex({pattern(tag, j)}) << "; payload starts " << hex(Bytes(from, from + 8));
    }
  }
  return ::testing::AssertionSuccess();
}

// Host side: polls MIRVOtransferStatus until a session streams.
inline bool wait_for_session(Millis limit = library_limit) {
  return eventually([] { return MIRVOtransferStatus() == 1; }, limit,
                    "a streaming session (MIRVOtransferStatus 1)");
}

// Host side: waits until no session streams, so that the next
// wait_for_session does not see the old one.
inline bool wait_for_session_end(Millis limit = library_limit) {
  return eventually([] { return MIRVOtransferStatus() == 0; }, limit,
                    "the session's end (MIRVOtransferStatus 0)");
}

// Host side: posts blocks tagged 0, 1, ... from two buffers used in turn, on
// its own thread, until a call fails or `count` calls returned 0. A buffer is
// refilled only after the call after its own has returned, which is when it
// is free in overlap mode too.
class Streamer {
 public:
  explicit Streamer(int count) : thread_([this, count] { run(count); }) {}
  ~Streamer() { join(); }
  Streamer(const Streamer &) = delete;
  Streamer &operator=(const Streamer &) = delete;

  int returned() const { return returned_.load(); }  // calls that returned 0
  bool failed() const { return failed_.load(); }     // the last call returned -1
  bool done() const { return done_.load(); }
  char *buffer_of(int tag) { return blocks_.block(tag % 2); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // No call after the one under way.
  void stop() { stop_ = true; }

  // True once no call has returned for `quiet` while a posted block is not
  // finished: the sender is stuck in a write the peer does not read.
  bool wait_stalled(Millis quiet = 1s, Millis limit = 20s) const {
    return test::wait_stalled(
        [this] {
          return StallSample{returned(), MIRVOtransferState() == 1, done()};
        },
        quiet, limit, "host");
  }

 private:
  void run(int count) {
    for (int tag = 0; tag < count && !stop_; ++tag) {
      fill(buffer_of(tag), tag);
      if (MIRVOtransferTxData(buffer_of(tag), 0, wire::kPayloadSize) != 0) {
        failed_ = true;
        break;
      }
      ++returned_;
    }
    done_ = true;
  }

  Blocks blocks_{2};
  std::atomic<int> returned_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A host whose producer runs one command at a time for the test and answers
// with each call's result. Blocks are tagged 0, 1, ... in posting order.
class ScriptedProducer {
 public:
  // 1 once a session streams (0 after 10 s).
  static constexpr std::string_view wait_session = "wait session";
  // MIRVOtransferTxData of the next tagged block.
  static constexpr std::string_view post_block = "post block";
  static constexpr std::string_view close_session = "close session";  // MIRVOtransferClose
  static constexpr std::string_view status = "status";                // MIRVOtransferStatus
  static constexpr std::string_view pending = "pending";              // MIRVOtransferState
  // Opens descriptors until EMFILE; how many (-1: it stopped otherwise).
  static constexpr std::string_view fill_table = "fill table";
  static constexpr std::string_view release_one = "release one";  // closes one of them
  static constexpr std::string_view release_all = "release all";  // closes them all

  // descriptor_limit > 0: the host's RLIMIT_NOFILE, set before the library starts.
  explicit ScriptedProducer(bool verbose, int descriptor_limit = 0)
      : host_([verbose, descriptor_limit] { return body(verbose, descriptor_limit); }) {}

  HostProcess &host() { return host_; }
  // Runs one command; nullopt when the host did not answer.
  std::optional<int> run(std::string_view command, Millis limit = answer_limit) {
    return host_.run(command, limit);
  }
  // Ends the host; its exit status.
  std::optional<int> quit() { return host_.quit(); }

 private:
  static int body(bool verbose, int descriptor_limit) {
    if (descriptor_limit > 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(descriptor_limit);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
    }
    MIRVOtransferSetVerbose(verbose ? 1 : 0);
    if (MIRVOtransferInit("producer-1") != 0) return 10;
    Blocks blocks(2);
    int tag = 0;
    std::vector<int> held;
    held.reserve(static_cast<std::size_t>(descriptor_limit));
    using Values = ScriptedHost::Values;
    return ScriptedHost::serve({
        {std::string(wait_session), [] { return Values{wait_for_session() ? 1 : 0}; }},
        {std::string(post_block),
         [&] {
           char *block = blocks.block(tag % 2);
           fill(block, tag++);
           return Values{MIRVOtransferTxData(block, 0, wire::kPayloadSize)};
         }},
        {std::string(close_session),
         [] {
           MIRVOtransferClose();
           return Values{0};
         }},
        {std::string(status), [] { return Values{MIRVOtransferStatus()}; }},
        {std::string(pending), [] { return Values{MIRVOtransferState()}; }},
        {std::string(fill_table),
         [&] {
           int fd;
           while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) held.push_back(fd);
           return Values{errno == EMFILE ? static_cast<int>(held.size()) : -1};
         }},
        {std::string(release_one),
         [&] {
           if (!held.empty()) {
             ::close(held.back());
             held.pop_back();
           }
           return Values{0};
         }},
        {std::string(release_all),
         [&] {
           for (int each : held) ::close(each);
           held.clear();
           return Values{0};
         }},
    });
  }

  ScriptedHost host_;
};

}  // namespace mirvo::test
