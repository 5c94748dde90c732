// The one-place hand-off of blocks from the producer to the sender thread,
// and the streaming loop that sends them.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "mirvotransfer.h"
#include "service_state.h"

namespace mirvo::transfer {
namespace {

char *const close_post = state.CloseBuf + sizeof state.CloseBuf;

// A wake-up through a condition variable costs tens of microseconds, as long
// as sending one block; a spin on the flag that outlasts most sends (their
// 90th percentile is 55-75 us with 16 KiB buffers) catches most hand-offs
// without it. Bounded, so an idle side costs no CPU.
constexpr auto spin_limit = std::chrono::microseconds(200);

template <typename Condition>
bool spin_until(Condition condition) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (condition()) return true;
    __builtin_ia32_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > spin_limit) return false;
  }
}

// Under M1.
void post_locked(char *block, int size) {
  // Replacing a producer's block that nobody took yet: it will never go out.
  if (state.pthread_running.load() && !state.post_taken && state.pthread_blockptr != close_post)
    state.last_post_discarded = true;
  state.pthread_blockptr = block;
  state.pthread_len = size;
  state.post_taken = false;
  state.pthread_running = 1;
  if (state.sender_waiting) signal(&state.C1, "error in pthread_cond_signal 3: ");
}

// Posts a producer's block unless the session has ended meanwhile. Only a
// MIRVOtransferClose from another thread can fill the hand-off between
// MIRVOtransferTxData's wait and this post; the block then waits for that
// message, whose completion would otherwise wipe a block posted over it.
bool post_producer_block(char *block, int size) {
  for (;;) {
    lock(&state.M1, "error in pthread_mutex_lock 3: ");
    const bool open = state.accepting_posts && state.ConnectionActive.load();
    const bool occupied = open && state.pthread_running.load() != 0;
    if (open && !occupied) {
      state.last_post_discarded = false;
      post_locked(block, size);
    }
    unlock(&state.M1, "error in pthread_mutex_unlock 3: ");
    if (!occupied) return open;
    MIRVOtransferTxWait();
  }
}

void take_post(char **block, int *size) {
  spin_until([] { return state.pthread_running.load() != 0; });
  lock(&state.M1, "error in pthread_mutex_lock 1: ");
  while (state.pthread_running.load() == 0) {
    state.sender_waiting = true;
    wait(&state.C1, &state.M1, "error in pthread_cond_wait 1: ");
  }
  state.sender_waiting = false;
  *block = state.pthread_blockptr;
  *size = state.pthread_len;
  state.post_taken = true;
  unlock(&state.M1, "error in pthread_mutex_unlock 1: ");
}

// The wake-up follows the unlock, so the woken producer does not at once
// block again on M2; the flag and the count of sleepers are still handled
// under the lock, so no wake-up is missed.
void finish_block() {
  lock(&state.M2, "error in pthread_mutex_lock 2: ");
  state.pthread_running = 0;
  const bool someone_waits = state.producers_waiting > 0;
  unlock(&state.M2, "error in pthread_mutex_unlock 2: ");
  if (someone_waits) broadcast(&state.C2, "error in pthread_cond_signal 2: ");
}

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

// MIRVOtransferClose sets ExitLoop and posts its end-of-data message under
// M1 at once, so both are seen here together: a Close that came after the
// last block was finished still sends its message in this session instead of
// leaving it to open the next one.
bool leave_on_exit_loop() {
  if (!state.ExitLoop.load()) return false;
  lock(&state.M1, "error in pthread_mutex_lock 1: ");
  const bool close_pending =
      state.pthread_running.load() && !state.post_taken && state.pthread_blockptr == close_post;
  unlock(&state.M1, "error in pthread_mutex_unlock 1: ");
  return !close_pending;
}

// Completion waits must hold before posts are taken, and both before the
// producer sees the session: a post must never meet a wait that returns early.
void open_session() {
  state.ExitLoop = 0;
  lock(&state.M2, "error in pthread_mutex_lock 2: ");
  state.session_open = true;
  unlock(&state.M2, "error in pthread_mutex_unlock 2: ");
  lock(&state.M1, "error in pthread_mutex_lock 1: ");
  state.accepting_posts = true;
  unlock(&state.M1, "error in pthread_mutex_unlock 1: ");
  state.ConnectionActive = 1;
}

// A producer's block posted but not taken is dropped: its buffer must never
// go out later, after its producer was told it may reuse it. The end-of-data
// post of MIRVOtransferClose stays pending for the next session.
void close_session() {
  lock(&state.M1, "error in pthread_mutex_lock 1: ");
  state.accepting_posts = false;
  lock(&state.M2, "error in pthread_mutex_lock 2: ");
  if (state.pthread_running.load() && state.pthread_blockptr != close_post) {
    // The flag first: MIRVOtransferTxWait spins on pthread_running without M2,
    // and its caller reads the flag as soon as it sees 0.
    state.last_post_discarded = true;
    state.pthread_running = 0;
  }
  state.session_open = false;
  broadcast(&state.C2, "error in pthread_cond_signal 2: ");
  unlock(&state.M2, "error in pthread_mutex_unlock 2: ");
  unlock(&state.M1, "error in pthread_mutex_unlock 1: ");
}

}  // namespace

void do_send_thread(char *block, int size) {
  lock(&state.M1, "error in pthread_mutex_lock 3: ");
  post_locked(block, size);
  unlock(&state.M1, "error in pthread_mutex_unlock 3: ");
}

void post_close() {
  lock(&state.M1, "error in pthread_mutex_lock 3: ");
  state.ExitLoop = 1;
  post_locked(close_post, 0);
  unlock(&state.M1, "error in pthread_mutex_unlock 3: ");
}

void stream_blocks() {
  open_session();
  start_bye_handler();
  for (;;) {
    verbose_line("Thread_Send waiting");
    char *block = nullptr;
    int size = 0;
    take_post(&block, &size);
    verbose_line("Thread_Send running");
    state.BufAddr = block - header_size;
    const bool sent = send_message(size);
    verbose_line("Thread_Send finishing");
    finish_block();
    if (!sent || leave_on_exit_loop()) break;
  }
  close_session();
}

}  // namespace mirvo::transfer

using namespace mirvo::transfer;

extern "C" {

MIRVO_EXPORT int MIRVOtransferTxWait(void) {
  if (!state.ConnectionActive.load()) return 0;
  verbose_line("TransferTxWait waiting");
  int waited = 0;
  const auto finished = [] {
    return state.pthread_running.load() == 0 || !state.session_open.load();
  };
  if (!finished()) {
    waited = 1;
    if (!spin_until(finished)) {
      lock(&state.M2, "error in pthread_mutex_lock 4: ");
      while (!finished()) {
        ++state.producers_waiting;
        wait(&state.C2, &state.M2, "error in pthread_cond_wait 4: ");
        --state.producers_waiting;
      }
      unlock(&state.M2, "error in pthread_mutex_unlock 4: ");
    }
  }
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
  if (!post_producer_block(block, size)) return -1;
  if (!state.OverlapMode.load()) {
    MIRVOtransferTxWait();
    if (state.last_post_discarded.load()) return -1;
  }
  if (verbose()) std::printf("Sent %d bytes to server\n", size);
  return 0;
}

}  // extern "C"
