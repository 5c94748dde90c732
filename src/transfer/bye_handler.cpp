// The bye handler: during a streaming session it accepts the server's second
// connection to the data port, answers it and asks the session to end.
#include "bye_handler.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "error_text.h"
#include "exact_io.h"
#include "host_routines.h"
#include "locks.h"
#include "mirvotransfer.h"
#include "process_exit.h"
#include "service_state.h"
#include "threads.h"

namespace mirvo::transfer {
namespace {

void set_running(bool running) {
  lock(&state.bye.lock, "ByeHandler lock: ");
  state.bye.running = running;
  if (!running) broadcast(&state.bye.finished, "ByeHandler signal: ");
  unlock(&state.bye.lock, "ByeHandler unlock: ");
}

bool from_data_peer(const Connection &bye) {
  return bye.peer_known && state.session.peer.peer_known && bye.peer == state.session.peer.peer;
}

// The host's status drops in the step that decides the session's end, and
// a server may reconnect the moment the host is told: what arrives after
// that drop belongs to the next session. It only rises again once this
// handler has finished.
bool session_end_decided() { return state.ConnectionActive.load() == 0; }

void leave_for_sender(const Connection &next) {
  lock(&state.bye.lock, "ByeHandler lock: ");
  state.bye.next = next;
  state.bye.has_next = true;
  unlock(&state.bye.lock, "ByeHandler unlock: ");
}

// The first connection from the data connection's peer while the session
// lasts; false when stopped first or when the session ended first.
bool accept_bye_connection(Connection *bye) {
  for (;;) {
    switch (accept_connection(state.ServerSocket.load(), "ByeHandler", state.bye.stop_fd, bye)) {
      case Accepted::stopped: return false;
      case Accepted::broken_listener: {
        std::printf("Fatal error 0x%x on TcpOpen() in ByeHandler()\n",
                    static_cast<unsigned>(TCP_ERR_ACCEPT));
        int clone = state.session.socket.load();
        if (clone != -1) {
          TcpClose(&clone);
          state.session.socket = -1;
        }
        end_process(1);
      }
      case Accepted::connection: break;
    }
    if (session_end_decided()) {
      leave_for_sender(*bye);
      return false;
    }
    if (from_data_peer(*bye)) return true;
    char text[INET_ADDRSTRLEN];
    std::printf("ByeHandler refused connection from %s\n", peer_text(*bye, text));
    ::close(bye->socket);
  }
}

// The bye is given up without a reply once the session has ended otherwise.
bool given_up(int *socket, int status = 0) {
  if (status != socket::kStopStatus && !state.bye.stopping.load()) return false;
  TcpClose(socket);
  return true;
}

struct MarkFinished {
  ~MarkFinished() { set_running(false); }
};

}  // namespace

void *ByeHandler(void *) {
  pthread_detach(pthread_self());
  MarkFinished finished_on_return;
  block_signals();
  verbose_line("ByeHandler starting");

  Connection bye;
  if (!accept_bye_connection(&bye)) return nullptr;
  int socket = bye.socket;
  if (given_up(&socket)) return nullptr;
  verbose_line("at ByeHandler location 1");
  if (::fcntl(socket, F_SETFL, O_NONBLOCK) == -1)
    std::puts("fcntl() returned an error in ByeHandler");

  char message[kControlSize] = {};
  int count = 0;
  const int status =
      socket::read_exact(&socket, message, kControlSize, &count, kReplyTimeout, state.bye.stop_fd);
  if (given_up(&socket, status)) return nullptr;
  // Any message, and even a failed read, asks for the end of the session.
  if (status != 0)
    std::printf("TcpRead error in ByeHandler at location 1: code 0x%x\n",
                static_cast<unsigned>(status));
  verbose_line("at ByeHandler location 2");

  put_status(message, kReplyOk);
  const int written =
      socket::write_exact(&socket, message, kControlSize, &count, kReplyTimeout, state.bye.stop_fd);
  if (given_up(&socket, written)) return nullptr;
  if (written != 0)
    std::printf("TcpWrite error in ByeHandler at location 2: code 0x%x\n",
                static_cast<unsigned>(written));
  verbose_line("at ByeHandler location 3");

  TcpClose(&socket);
  if (!state.bye.stopping.load()) state.session.exit_loop = 1;
  verbose_line("ByeHandler ending");
  return nullptr;
}

bool prepare_bye_handler() {
  if (state.bye.stop_fd >= 0) return true;
  state.bye.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state.bye.stop_fd >= 0) return true;
  report_errno_text("ByeHandler eventfd: ", errno);
  return false;
}

bool take_next_connection(Connection *into) {
  lock(&state.bye.lock, "ByeHandler lock: ");
  const bool taken = state.bye.has_next;
  if (taken) *into = state.bye.next;
  state.bye.has_next = false;
  unlock(&state.bye.lock, "ByeHandler unlock: ");
  return taken;
}

void start_bye_handler() {
  std::uint64_t drained;
  while (::read(state.bye.stop_fd, &drained, sizeof drained) == sizeof drained) {
  }
  state.bye.stopping = false;
  set_running(true);
  // Default attributes: the handler detaches itself.
  pthread_t thread;
  if (const int error = pthread_create(&thread, nullptr, ByeHandler, nullptr)) {
    set_running(false);
    report_thread_start_failure(error, "Client: Error creating ByeHandler: ");
  }
}

void stop_bye_handler() {
  state.bye.stopping = true;
  const std::uint64_t one = 1;
  if (::write(state.bye.stop_fd, &one, sizeof one) != sizeof one)
    report_errno_text("ByeHandler eventfd: ", errno);
  lock(&state.bye.lock, "ByeHandler lock: ");
  while (state.bye.running) wait(&state.bye.finished, &state.bye.lock, "ByeHandler wait: ");
  unlock(&state.bye.lock, "ByeHandler unlock: ");
}

}  // namespace mirvo::transfer
