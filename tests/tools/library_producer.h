#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host_process.h"

namespace mirvo::test {

struct Plan {
  std::vector<std::uint64_t> sequences;  // stamped on the blocks, in this order
  int damaged = -1;                      // index of a block damaged after stamping
  bool close_at_end = true;              // MIRVOtransferClose after the last block
  Millis pause{0};                       // between blocks
};

Plan in_order(std::uint64_t count);

// A host process streaming `plan` through the library; it tells the test
// how many blocks the library accepted, then waits for a step to exit.
// `listen`, when given, is the host's MIRVO_LISTEN.
std::unique_ptr<HostProcess> start_producer(Plan plan, const char *address = "test-producer",
                                            const char *listen = nullptr);

}  // namespace mirvo::test
