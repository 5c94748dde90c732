// The producer of the dissector test's capture. Unlike mirvo-produce it
// sends an end-of-data message in the middle of its session, and it keeps
// the data port open after the session so that the receiver's CMD_EXIT is
// answered. Exits 1 when no session comes within 30 seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "mirvotransfer.h"
#include "wire_protocol.h"

namespace {

using namespace std::chrono_literals;

bool wait_for(bool want_session, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((MIRVOtransferStatus() != 0) != want_session) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

int main() {
  alignas(64) static char buffer[mirvo::wire::kMessageSize];
  char *block = buffer + mirvo::wire::kControlSize;
  std::memset(block, 'm', mirvo::wire::kPayloadSize);

  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit("capture-host") != 0 || !wait_for(true, 30s)) {
    std::fprintf(stderr, "capture_host: no session\n");
    return 1;
  }
  for (int i = 0; i < 2; ++i) MIRVOtransferTxData(block, 0, mirvo::wire::kPayloadSize);
  MIRVOtransferTxData(block, 0, 0);
  // The receiver answers the end-of-data message with a bye; the session
  // ends after the next block.
  for (int i = 0; i < 1000; ++i) {
    if (MIRVOtransferTxData(block, 0, mirvo::wire::kPayloadSize) != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(30s);
  return 0;
}
