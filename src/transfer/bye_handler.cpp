// The bye handler: during a streaming session it accepts the server's second
// connection to the data port, answers it and asks the session to end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host_routines.h"
#include "mirvotransfer.h"
#include "service_state.h"

namespace mirvo::transfer {
namespace {

// One handler per streaming session. It is stopped through an eventfd that
// every one of its waits also watches, so it is never cancelled while it
// holds a lock; the sender waits for `done` before serving the next
// connection, so a stopped handler can never touch the next session.
struct ByeControl {
  int stop_fd = -1;
  int done_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<in_addr_t> peer{INADDR_NONE};  // the data connection's peer
  bool started = false;                      // sender thread only
};

ByeControl control;

enum class Wait { ready, stopped, expired };

// Waits until fd is readable or the handler is stopped; timeout_ms < 0: no limit.
Wait readable_or_stopped(int fd, int timeout_ms) {
  pollfd entries[2] = {{fd, POLLIN, 0}, {control.stop_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (control.stopping.load() || (entries[1].revents & POLLIN)) return Wait::stopped;
    if (ready == 0) return Wait::expired;
    return Wait::ready;
  }
}

void drain(int fd) {
  std::uint64_t value;
  while (::read(fd, &value, sizeof value) == sizeof value) {
  }
}

void notify(int fd) {
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != sizeof one) std::perror("ByeHandler eventfd");
}

in_addr_t peer_address(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return INADDR_NONE;
  return address.sin_addr.s_addr;
}

// Accepts until a connection from the data connection's peer arrives; -1 when
// stopped first.
int accept_bye_connection() {
  for (;;) {
    if (readable_or_stopped(state.ServerSocket.load(), -1) != Wait::ready) return -1;
    int socket = state.ServerSocket.load();
    if (const int status = TcpOpen(&socket, nullptr, 0, 0, 0)) {
      std::printf("Fatal error 0x%x on TcpOpen() in ByeHandler()\n", static_cast<unsigned>(status));
      int clone = state.CloneSocket.load();
      if (clone != -1) {
        TcpClose(&clone);
        state.CloneSocket = -1;
      }
      std::exit(1);
    }
    const in_addr_t from = peer_address(socket);
    if (from == control.peer.load()) return socket;
    char dotted[INET_ADDRSTRLEN] = "?";
    in_addr shown{from};
    ::inet_ntop(AF_INET, &shown, dotted, sizeof dotted);
    std::printf("ByeHandler refused connection from %s\n", dotted);
    TcpClose(&socket);
  }
}

struct SignalDone {
  ~SignalDone() { notify(control.done_fd); }
};

}  // namespace

void *ByeHandler(void *) {
  pthread_detach(pthread_self());
  SignalDone done_on_return;
  signal_block();
  verbose_line("ByeHandler starting");
  state.ByeSocket = -1;

  int socket = accept_bye_connection();
  if (socket < 0) return nullptr;
  if (control.stopping.load()) {
    TcpClose(&socket);
    return nullptr;
  }
  verbose_line("at ByeHandler location 1");
  state.ByeSocket = socket;
  if (::fcntl(socket, F_SETFL, O_NONBLOCK) == -1)
    std::puts("fcntl() returned an error in ByeHandler");

  char message[header_size] = {};
  int count = 0;
  int status = TCP_ERR_TIMEOUT;
  // The read's own 5-second wait, made stoppable.
  switch (readable_or_stopped(socket, 5000)) {
    case Wait::stopped:
      TcpClose(&socket);
      state.ByeSocket = -1;
      return nullptr;
    case Wait::ready: status = TcpRead(&socket, message, header_size, &count, reply_timeout); break;
    case Wait::expired: break;
  }
  if (status != 0)
    std::printf("TcpRead error in ByeHandler at location 1: code 0x%x\n",
                static_cast<unsigned>(status));
  verbose_line("at ByeHandler location 2");
  if (control.stopping.load()) {
    TcpClose(&socket);
    state.ByeSocket = -1;
    return nullptr;
  }

  put_status(message, reply_ok);
  if (const int written = TcpWrite(&socket, message, header_size, &count, reply_timeout))
    std::printf("TcpWrite error in ByeHandler at location 2: code 0x%x\n",
                static_cast<unsigned>(written));
  verbose_line("at ByeHandler location 3");

  TcpClose(&socket);
  state.ByeSocket = -1;
  if (!control.stopping.load()) {
    state.ExitLoop = 1;
    state.bye_running = false;
  }
  verbose_line("ByeHandler ending");
  return nullptr;
}

void start_bye_handler() {
  if (control.stop_fd < 0) control.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control.done_fd < 0) control.done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  drain(control.stop_fd);
  drain(control.done_fd);
  control.stopping = false;
  control.peer = peer_address(state.CloneSocket.load());

  if (const int error = pthread_attr_init(&state.ByeAttr))
    report_errno_text("thread attribute: ", error);
  state.bye_running = true;
  const int error = pthread_create(&state.ByeThread, &state.ByeAttr, ByeHandler, nullptr);
  pthread_attr_destroy(&state.ByeAttr);
  control.started = error == 0;
  if (error != 0) {
    state.bye_running = false;
    report_thread_start_failure(error, "Client: Error creating ByeHandler: ");
  }
}

void stop_bye_handler() {
  if (!control.started) return;
  control.started = false;
  if (state.bye_running.load()) {
    control.stopping = true;
    notify(control.stop_fd);
  }
  // Bounded: every wait of the handler watches the stop descriptor, except a
  // read or reply already under way, which ends within its own time-outs.
  pollfd done{control.done_fd, POLLIN, 0};
  for (int attempt = 0; attempt < 600 && ::poll(&done, 1, 100) == 0; ++attempt) {
  }
  state.bye_running = false;
}

}  // namespace mirvo::transfer
