// The streaming loop that sends the producer's blocks (the hand-off itself
// is hand_off.h, the producer's calls producer_calls.cpp).
#include "streaming.h"

#include <cstdio>
#include <cstring>

#include "bye_handler.h"
#include "exact_io.h"
#include "mirvotransfer.h"
#include "service_state.h"
#include "sigpipe_hold.h"

namespace mirvo::transfer {
namespace {

using socket::SigpipeHold;

char *const close_post = state.CloseBuf + sizeof state.CloseBuf;

void put_data_header(char *message) {
  std::memset(message, 0x5A, kControlSize);
  put_status(message, kReplyOk);
}

void report_data_write_failure(int status, bool own_thread) {
  const SigpipeHold hold(own_thread);
  std::printf("TcpWrite error at location 6: code 0x%x\n", static_cast<unsigned>(status));
  state.ConnectionActive = 0;
}

// Sends the message of one post over the session's data connection; false
// when the write failed. The header goes in front of the block, in the
// space the producer leaves for it. `own_thread`: called on the producer's.
bool send_message(Session &session, const Post &post, bool own_thread = false) {
  char *const message = post.block - kControlSize;
  int socket = session.socket.load();
  int count = 0;
  if (post.size == 0) {
    put_status(message, kReplyNoread);
    if (const int status = TcpWrite(&socket, message, kControlSize, &count, kReplyTimeout)) {
      const SigpipeHold hold(own_thread);
      std::printf("TcpWrite error at location 5: code 0x%x\n", static_cast<unsigned>(status));
      state.ConnectionActive = 0;
      return false;
    }
    verbose_line("TcpWrite at location 5: sent REPLY_NOREAD");
    return true;
  }
  int status;
  if (post.rest) {
    count = post.sent;
    status = socket::write_rest(&socket, message, kMessageSize, &count, kCommandTimeout, -1);
  } else {
    put_data_header(message);
    status = TcpWrite(&socket, message, kMessageSize, &count, kCommandTimeout);
  }
  if (status != 0) {
    report_data_write_failure(status, own_thread);
    return false;
  }
  verbose_line("TcpWrite at location 6: sent REPLY_OK");
  return true;
}

// Completion waits and posts hold before the producer sees the session.
void open_session(Session &session) {
  session.exit_loop = 0;
  state.hand_off.open(&state.ConnectionActive, &session.ended_by);
}

// A server that resets the connection, or a peer that keepalive finds gone,
// ends the session while the producer posts nothing.
void report_connection_lost(int error) {
  char text[128];
  std::printf("Data connection lost while waiting for a block: %s\n",
              strerror_r(error, text, sizeof text));
  state.ConnectionActive = 0;
}

}  // namespace

bool send_own_block(Session &session, char *block, int size) {
  if (!state.hand_off.take_own(block, size)) return false;
  // The trace that goes to stdout from this thread holds SIGPIPE off itself.
  const bool sent = send_message(session, Post{block, size, false, 0}, true);
  state.hand_off.finish(sent, session.exit_loop);
  return true;
}

bool start_own_block(Session &session, char *block, int size) {
  if (size == 0 || !state.hand_off.take_own(block, size)) return false;
  char *const message = block - kControlSize;
  put_data_header(message);
  int connection = session.socket.load();
  int count = 0;
  const int status = socket::write_at_once(&connection, message, kMessageSize, &count);
  if (status == socket::kWouldBlock) {
    state.hand_off.post_rest(count);
    return true;
  }
  if (status != 0) report_data_write_failure(status, true);
  state.hand_off.finish(status == 0, session.exit_loop);
  return true;
}

bool finish_own_rest(Session &session) {
  Post post;
  if (!state.hand_off.take_rest(&post)) return false;
  const bool sent = send_message(session, post, true);
  state.hand_off.finish(sent, session.exit_loop);
  return true;
}

void post_close(Session &session) { state.hand_off.post_close(close_post, session.exit_loop); }

void stream_blocks(Session &session) {
  open_session(session);
  start_bye_handler();
  for (;;) {
    verbose_line("Thread_Send waiting");
    Post post;
    int error = 0;
    if (!state.hand_off.take(session.socket.load(), &post, &error)) {
      if (error != 0) report_connection_lost(error);
      break;
    }
    verbose_line("Thread_Send running");
    const bool sent = send_message(session, post);
    verbose_line("Thread_Send finishing");
    if (state.hand_off.finish(sent, session.exit_loop)) break;
  }
  state.hand_off.close();
}

}  // namespace mirvo::transfer
