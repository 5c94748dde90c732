// The producer's calls that hand its blocks to the sender thread.
#include <cstdio>

#include "mirvotransfer.h"
#include "service_state.h"
#include "streaming.h"

namespace mirvo::transfer {
namespace {

// A wait for a post of this caller, traced as MIRVOtransferTxWait traces.
Outcome wait_for_own_block(Receipt &receipt) {
  if (receipt.outcome.load() != Outcome::pending) return receipt.outcome.load();
  verbose_line("TransferTxWait waiting");
  const Outcome outcome = state.hand_off.wait_finished(receipt);
  verbose_line("TransferTxWait complete");
  return outcome;
}

}  // namespace
}  // namespace mirvo::transfer

using namespace mirvo::transfer;

extern "C" {

MIRVO_EXPORT int MIRVOtransferTxWait(void) {
  if (!state.ConnectionActive.load()) return 0;
  verbose_line("TransferTxWait waiting");
  // The call waits for that rest anyway: written here, it costs no wake-up.
  const bool wrote = finish_own_rest(state.session);
  const bool waited = state.hand_off.wait_idle();
  verbose_line("TransferTxWait complete");
  return wrote || waited ? 1 : 0;
}

MIRVO_EXPORT int MIRVOtransferTxData(char *block, int, int size) {
  if (block == nullptr) return -1;
  if (!state.pthreads_started.load()) {
    MIRVOtransferTxRestart();
    if (!state.pthreads_started.load()) return -1;
  }
  if (!state.ConnectionActive.load()) return -1;
  MIRVOtransferTxWait();
  verbose_line("MIRVOtransferTxData sending");
  const bool overlap = state.OverlapMode.load() != 0;
  // Waiting for its block anyway, the producer writes it itself: no wake-up
  // of the sender and none back. In overlap mode it writes what the socket
  // takes at once, and wakes the sender only for a rest. Verbose runs keep
  // the sender's lines.
  if (!verbose()) {
    Session &session = state.session;
    if (overlap ? start_own_block(session, block, size) : send_own_block(session, block, size))
      return 0;
  }
  // Without a receipt nobody learns what became of the block.
  Receipt receipt;
  if (!state.hand_off.post(block, size, overlap ? nullptr : &receipt)) return -1;
  if (!overlap && wait_for_own_block(receipt) == Outcome::discarded) return -1;
  if (verbose()) std::printf("Sent %d bytes to server\n", size);
  return 0;
}

}  // extern "C"
