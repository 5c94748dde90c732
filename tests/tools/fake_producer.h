#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "peer.h"

namespace mirvo::test {

// The producer's side of one connection, scripted: listens on `port` of
// `address` (any 127.x.y.z serves in a private namespace) at once and runs
// `script` on the first connection that arrives.
class FakeProducer {
 public:
  using Script = std::function<void(int fd)>;
  FakeProducer(int port, Script script, const char *address = "127.0.0.1");
  ~FakeProducer();
  FakeProducer(const FakeProducer &) = delete;
  FakeProducer &operator=(const FakeProducer &) = delete;

 private:
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads CMD_INIT and answers it as the library does (REPLY_OK, tail echoed).
bool answer_init(int fd);

}  // namespace mirvo::test
