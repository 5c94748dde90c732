#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scripted_host.h"

namespace mirvo::test {

struct Plan {
  std::vector<std::uint64_t> sequences;  // stamped on the blocks, in this order
  int damaged = -1;                      // index of a block damaged after stamping
  bool close_at_end = true;              // MIRVOtransferClose after the last block
  Millis pause{0};                       // between blocks
  // A block the library refuses waits for the next session and goes again,
  // as an instrument does that goes on numbering across sessions.
  bool across_sessions = false;
};

Plan in_order(std::uint64_t count);

// A host process streaming `plan` through the library; its command
// "accepted" answers how many blocks the library accepted once it is done.
// `listen`, when given, is the host's MIRVO_LISTEN.
std::unique_ptr<ScriptedHost> start_producer(Plan plan, const char *address = "test-producer",
                                             const char *listen = nullptr);

}  // namespace mirvo::test
