#include "block_stream.h"

#include <chrono>
#include <thread>
#include <vector>

#include "block_stamp.h"
#include "mirvotransfer.h"
#include "stop_signal.h"
#include "wire_protocol.h"

namespace mirvo::produce {
namespace {

using Clock = std::chrono::steady_clock;

// A whole data message: the library writes its header into the 12 bytes
// in front of the payload it is given.
struct alignas(64) MessageBuffer {
  unsigned char bytes[wire::kMessageSize];
  char *payload() { return reinterpret_cast<char *>(bytes + wire::kControlSize); }
};

// Sleeps until `when` in short steps, so that a stop request is not held up
// by a slow --rate. False when a stop was requested.
bool pace_until(Clock::time_point when) {
  while (Clock::now() < when) {
    if (tools::stop_requested()) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(when - Clock::now(), std::chrono::milliseconds(100)));
  }
  return !tools::stop_requested();
}

}  // namespace

StreamResult stream_blocks(const Options &options) {
  // In overlap mode a block is still being sent when MIRVOtransferTxData
  // returns; the call waits for the one before it, so two buffers suffice.
  std::vector<MessageBuffer> buffers(options.overlap ? 2 : 1);
  StreamResult result;
  const auto start = Clock::now();
  const std::chrono::duration<double> interval(options.rate > 0 ? 1.0 / options.rate : 0.0);
  for (std::uint64_t sequence = 0; options.blocks == 0 || sequence < options.blocks; ++sequence) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 interval * static_cast<double>(sequence));
    if (!pace_until(due)) {
      result.end = StreamEnd::interrupted;
      break;
    }
    MessageBuffer &buffer = buffers[sequence % buffers.size()];
    tools::stamp_block(reinterpret_cast<unsigned char *>(buffer.payload()), sequence);
    if (MIRVOtransferTxData(buffer.payload(), 0, wire::kPayloadSize) != 0) {
      result.end = StreamEnd::server_ended;
      break;
    }
    ++result.accepted;
  }
  MIRVOtransferTxWait();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace mirvo::produce
