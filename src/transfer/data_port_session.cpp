// The sender thread: owns the data port, serves one connection at a time,
// answers the server's commands and streams blocks after CMD_READ.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bye_handler.h"
#include "error_text.h"
#include "host_routines.h"
#include "keepalive.h"
#include "mirvotransfer.h"
#include "process_exit.h"
#include "service_listener.h"
#include "service_state.h"
#include "streaming.h"
#include "threads.h"

namespace mirvo::transfer {
namespace {

// Sends a reply built over the command in `message`; false when it failed.
bool reply(int socket, char *message, int status, int location) {
  put_status(message, status);
  int count = 0;
  if (const int error = TcpWrite(&socket, message, kControlSize, &count, kReplyTimeout)) {
    std::printf("TcpWrite error at location %d: code 0x%x\n", location,
                static_cast<unsigned>(error));
    return false;
  }
  if (verbose())
    std::printf("TcpWrite at location %d: sent %s\n", location,
                status == kReplyOk ? "REPLY_OK" : "REPLY_FAIL");
  return true;
}

enum class Ending { connection, thread };

Ending serve_commands(int socket) {
  char message[kControlSize];
  for (;;) {
    int count = 0;
    if (const int error = TcpRead(&socket, message, kControlSize, &count, kCommandTimeout)) {
      std::printf("TcpRead error at location 1: code 0x%x\n", static_cast<unsigned>(error));
      return Ending::connection;
    }
    // Signed on the wire: 0xFF is CMD_EXIT (-1).
    const int code = static_cast<signed char>(message[3]);
    if (verbose())
      std::printf("TcpRead at location 1: received 0x%x\n", static_cast<unsigned>(code));
    switch (code) {
      case kCmdNoop:
        if (!reply(socket, message, kReplyOk, 2)) return Ending::connection;
        break;
      case kCmdInit:
        state.session.buffer_size = kMessageSize;
        if (!reply(socket, message, kReplyOk, 3)) return Ending::connection;
        std::puts("Session initialized");
        break;
      case kCmdRead:
        if (state.session.buffer_size.load() == 0) {
          if (!reply(socket, message, kReplyFail, 4)) return Ending::connection;
          break;
        }
        stream_blocks(state.session);
        return Ending::connection;
      case kCmdExit: reply(socket, message, kReplyOk, 2); return Ending::thread;
      default:
        std::printf("Unknown command code 0x%x\n", static_cast<unsigned>(code));
        return Ending::connection;
    }
  }
}

// The bye handler is stopped before the data connection is closed: a server
// that reconnects as soon as it sees the close must reach the sender thread,
// not a bye handler still waiting in its accept.
void end_connection() {
  state.ConnectionActive = 0;
  stop_bye_handler();
  int clone = state.session.socket.load();
  TcpClose(&clone);
  state.session.socket = -1;
  std::puts("Network connection closed");
  state.session.buffer_size = 0;
}

}  // namespace

void *Thread_Send(void *) {
  block_signals();
  verbose_line("Thread_Send running");

  int listener = 0;
  if (const int error = open_listener(&listener, kDataPort, "Thread_Send")) {
    std::printf("TCP/IP server socket creation failed, error 0x%x\n", static_cast<unsigned>(error));
    end_process(1);
  }
  state.ServerSocket = listener;
  std::puts("TCP/IP server socket created for Thread_Send");

  int applied_nice = 0;
  for (;;) {
    // nice() adds to the niceness: a new value is applied as it is, not as
    // the difference to the previous one.
    const int wanted_nice = state.NiceValue.load();
    if (wanted_nice != applied_nice) {
      errno = 0;
      const int ignored = ::nice(wanted_nice);
      (void)ignored;
      applied_nice = wanted_nice;
    }

    std::puts("Waiting network connection request");
    Connection data;
    // The ended session's bye handler may have taken it off the backlog.
    Accepted accepted = Accepted::connection;
    if (!take_next_connection(&data))
      accepted = accept_connection(state.ServerSocket.load(), "Thread_Send", -1, &data);
    if (accepted == Accepted::broken_listener) {
      std::printf("TCP/IP clone socket creation failed, error 0x%x\n",
                  static_cast<unsigned>(TCP_ERR_ACCEPT));
      int server = state.ServerSocket.load();
      TcpClose(&server);
      state.ServerSocket = -1;
      end_process(1);
    }
    const int socket = data.socket;
    state.session.peer = data;
    state.session.socket = socket;
    if (::fcntl(socket, F_SETFL, O_NONBLOCK) == -1)
      std::puts("fcntl() returned an error in Thread_Send");
    if (const int error = enable_keepalive(socket))
      report_errno_text("keepalive not set in Thread_Send: ", error);
    std::puts("Network connection established");

    const Ending ending = serve_commands(socket);
    end_connection();
    if (ending == Ending::thread) return nullptr;
  }
}

}  // namespace mirvo::transfer
