// The streaming loop that sends the producer's blocks, and the producer's
// calls that hand them over (the hand-off itself is hand_off.h).
#include <cstdio>
#include <cstring>

#include "bye_handler.h"
#include "mirvotransfer.h"
#include "service_state.h"
#include "streaming.h"

namespace mirvo::transfer {
namespace {

char *const close_post = state.CloseBuf + sizeof state.CloseBuf;

// Sends the message of one post from BufAddr; false when the write failed.
bool send_message(int size) {
  int socket = state.CloneSocket.load();
  int count = 0;
  if (size == 0) {
    put_status(state.BufAddr, reply_noread);
    if (const int status = TcpWrite(&socket, state.BufAddr, header_size, &count, reply_timeout)) {
      std::printf("TcpWrite error at location 5: code 0x%x\n", static_cast<unsigned>(status));
      state.ConnectionActive = 0;
      return false;
    }
    verbose_line("TcpWrite at location 5: sent REPLY_NOREAD");
    return true;
  }
  std::memset(state.BufAddr, 0x5A, header_size);
  put_status(state.BufAddr, reply_ok);
  if (const int status = TcpWrite(&socket, state.BufAddr, message_size, &count, command_timeout)) {
    std::printf("TcpWrite error at location 6: code 0x%x\n", static_cast<unsigned>(status));
    state.ConnectionActive = 0;
    return false;
  }
  verbose_line("TcpWrite at location 6: sent REPLY_OK");
  return true;
}

// Completion waits and posts hold before the producer sees the session.
void open_session() {
  state.ExitLoop = 0;
  state.hand_off.open(&state.ConnectionActive);
}

// A server that resets the connection, or a peer that keepalive finds gone,
// ends the session while the producer posts nothing.
void report_connection_lost(int error) {
  char text[128];
  std::printf("Data connection lost while waiting for a block: %s\n",
              strerror_r(error, text, sizeof text));
  state.ConnectionActive = 0;
}

// A wait for a post of this caller, traced as MIRVOtransferTxWait traces.
Outcome wait_for_own_block(Receipt &receipt) {
  if (receipt.outcome.load() != Outcome::pending) return receipt.outcome.load();
  verbose_line("TransferTxWait waiting");
  const Outcome outcome = state.hand_off.wait_finished(receipt);
  verbose_line("TransferTxWait complete");
  return outcome;
}

// The post; without a receipt nobody learns what became of the block.
bool do_send_thread(char *block, int size, Receipt *receipt) {
  return state.hand_off.post(block, size, receipt);
}

}  // namespace

void post_close() { state.hand_off.post_close(close_post, state.ExitLoop); }

void stream_blocks() {
  open_session();
  start_bye_handler();
  for (;;) {
    verbose_line("Thread_Send waiting");
    Post post;
    int error = 0;
    if (!state.hand_off.take(state.CloneSocket.load(), &post, &error)) {
      report_connection_lost(error);
      break;
    }
    verbose_line("Thread_Send running");
    state.BufAddr = post.block - header_size;
    const bool sent = send_message(post.size);
    verbose_line("Thread_Send finishing");
    if (state.hand_off.finish(sent, state.ExitLoop)) break;
  }
  state.hand_off.close();
}

}  // namespace mirvo::transfer

using namespace mirvo::transfer;

extern "C" {

MIRVO_EXPORT int MIRVOtransferTxWait(void) {
  if (!state.ConnectionActive.load()) return 0;
  verbose_line("TransferTxWait waiting");
  const int waited = state.hand_off.wait_idle() ? 1 : 0;
  verbose_line("TransferTxWait complete");
  return waited;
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
  Receipt receipt;
  if (!do_send_thread(block, size, overlap ? nullptr : &receipt)) return -1;
  if (!overlap && wait_for_own_block(receipt) == Outcome::discarded) return -1;
  if (verbose()) std::printf("Sent %d bytes to server\n", size);
  return 0;
}

}  // extern "C"
