#include "library_producer.h"

#include <cstdlib>
#include <thread>

#include "block_stamp.h"
#include "mirvotransfer.h"
#include "wire_protocol.h"

namespace mirvo::test {

Plan in_order(std::uint64_t count) {
  Plan plan;
  for (std::uint64_t i = 0; i < count; ++i) plan.sequences.push_back(i);
  return plan;
}

std::unique_ptr<ScriptedHost> start_producer(Plan plan, const char *address, const char *listen) {
  return std::make_unique<ScriptedHost>([plan, address, listen] {
    if (listen != nullptr) ::setenv("MIRVO_LISTEN", listen, 1);
    MIRVOtransferSetVerbose(0);
    if (MIRVOtransferInit(address) != 0) return 10;
    if (!eventually([] { return MIRVOtransferStatus() == 1; }, 20s)) return 11;
    std::vector<char> buffer(wire::kMessageSize);
    char *payload = buffer.data() + wire::kControlSize;
    int accepted = 0;
    for (std::size_t i = 0; i < plan.sequences.size();) {
      tools::stamp_block(reinterpret_cast<unsigned char *>(payload), plan.sequences[i]);
      if (static_cast<int>(i) == plan.damaged) payload[100] ^= 0x01;
      if (MIRVOtransferTxData(payload, 0, wire::kPayloadSize) != 0) {
        if (plan.across_sessions && eventually([] { return MIRVOtransferStatus() == 1; }, 20s))
          continue;
        break;
      }
      ++accepted;
      ++i;
      std::this_thread::sleep_for(plan.pause);
    }
    if (plan.close_at_end && MIRVOtransferStatus() == 1) MIRVOtransferClose();
    ScriptedHost::serve({{"accepted", [accepted] { return ScriptedHost::Values{accepted}; }}}, 30s);
    return 0;
  });
}

}  // namespace mirvo::test
