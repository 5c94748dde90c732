#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "peer.h"

namespace mirvo::test {

// The producer's side of one connection, scripted: listens on `port` of
// `address` (any 127.x.y.z serves in a private namespace) at once and runs
// `script` on the first connection that arrives; with several scripts, the
// n-th connection gets the n-th, each on a thread of its own (a data
// connection and the bye connection beside it). It accepts for `limit`.
class FakeProducer {
 public:
  using Script = std::function<void(int fd)>;
  FakeProducer(int port, Script script, const char *address = "127.0.0.1");
  FakeProducer(int port, std::vector<Script> scripts, const char *address = "127.0.0.1",
               Millis limit = 30s);
  ~FakeProducer();
  FakeProducer(const FakeProducer &) = delete;
  FakeProducer &operator=(const FakeProducer &) = delete;

 private:
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connections to `port` of 127.0.0.1 that fill its listener's backlog: a
// listener that never accepts then drops the next SYN, and a connect to it
// hangs in SYN retries like one to a producer behind a blackhole.
class FullBacklog {
 public:
  explicit FullBacklog(int port);
  ~FullBacklog();
  FullBacklog(const FullBacklog &) = delete;
  FullBacklog &operator=(const FullBacklog &) = delete;
  // False when every connect was taken, so none would hang.
  bool full() const { return full_; }

 private:
  std::vector<int> clients_;
  bool full_ = false;
};

// Sends `bytes`: the first `whole` at once, then one byte every `pace`,
// until they are out, the peer goes or `limit` passes.
void trickle(int fd, const Bytes &bytes, std::size_t whole, Millis pace, Millis limit = 30s);

// Reads CMD_INIT and answers it as the library does (REPLY_OK, tail echoed).
bool answer_init(int fd);

}  // namespace mirvo::test
