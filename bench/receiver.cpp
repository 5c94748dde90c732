#include "receiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "data_port.h"
#include "mirvoreceive.h"
#include "mirvotransfer.h"

namespace mirvo::bench {
int data_port_stand_in(const CaseSpec &bench_case, const Options &options, Shared &shared) {
  const int listener = listen_data_port(bench_case.buffer, false);
  if (listener < 0) {
    fail(shared, "cannot listen on the data port: %s", std::strerror(errno));
    return 1;
  }
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) {
    fail(shared, "accept failed: %s", std::strerror(errno));
    return 1;
  }
  // CMD_INIT answered with REPLY_OK and its tail echoed, then CMD_READ.
  char command[MIRVO_CONTROL_SIZE];
  bool commanded = recv_all(fd, command, sizeof command);
  std::memset(command, 0, 4);
  commanded =
      commanded && send_all(fd, command, sizeof command) && recv_all(fd, command, sizeof command);
  if (!commanded) {
    fail(shared, "command exchange failed");
    close(fd);
    return 1;
  }
  shared.sndbuf = sndbuf_of(fd);
  auto message = std::make_unique<char[]>(MIRVO_MESSAGE_SIZE);
  fill_data_message(message.get());

  const double cpu_start = cpu_seconds_self();
  const std::int64_t end = now_ns() + std::int64_t(options.seconds * 1e9);
  std::int64_t before = now_ns();
  while (before < end) {
    if (!send_all(fd, message.get(), MIRVO_MESSAGE_SIZE)) {
      fail(shared, "send failed: %s", std::strerror(errno));
      close(fd);
      return 1;
    }
    ++shared.sent;
    const std::int64_t after = now_ns();
    record(shared, after - before);
    before = after;
  }
  send_end_of_data(fd);
  shutdown(fd, SHUT_WR);
  shared.sender_cpu = cpu_seconds_self() - cpu_start;
  // The reader closes when it has seen the end.
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char drop[64];
  while (recv(fd, drop, sizeof drop, 0) > 0) {
  }
  close(fd);
  return 0;
}

int receiver_library_reader(const CaseSpec &bench_case, const Options &, Shared &shared) {
  mirvo_rx *rx = nullptr;
  if (mirvo_rx_open(&rx, "127.0.0.1", 20000) != MIRVO_RX_OK) {
    fail(shared, "mirvo_rx_open failed");
    return 1;
  }
  mirvo_rx_set_receive_buffer(rx, bench_case.buffer);
  int code = MIRVO_RX_ERR_REFUSED;
  const std::int64_t patience = now_ns() + std::int64_t(5e9);
  while ((code = mirvo_rx_connect(rx)) == MIRVO_RX_ERR_REFUSED && now_ns() < patience) usleep(5000);
  if (code == MIRVO_RX_OK) code = mirvo_rx_start(rx);
  if (code != MIRVO_RX_OK) {
    char text[256];
    mirvo_rx_last_error(rx, text, sizeof text);
    fail(shared, "no session: %s", text);
    mirvo_rx_close(rx);
    return 1;
  }
  shared.rcvbuf = rcvbuf_of(mirvo_rx_fd(rx));
  auto buffer = std::make_unique<unsigned char[]>(MIRVO_RX_MESSAGE_SIZE);
  const double cpu_start = cpu_seconds_self();
  for (;;) {
    const void *payload = nullptr;
    code = mirvo_rx_receive(rx, buffer.get(), MIRVO_RX_MESSAGE_SIZE, &payload);
    if (code != MIRVO_RX_BLOCK) break;
    if (shared.messages == 0) shared.first_ns = now_ns();
    ++shared.messages;
  }
  shared.last_ns = now_ns();
  shared.receiver_cpu = cpu_seconds_self() - cpu_start;
  shared.bytes = shared.messages * MIRVO_MESSAGE_SIZE;
  if (code != MIRVO_RX_END) {
    char text[256];
    mirvo_rx_last_error(rx, text, sizeof text);
    fail(shared, "the stream ended without its end-of-data message: %s", text);
  }
  mirvo_rx_close(rx);
  return code == MIRVO_RX_END ? 0 : 1;
}

}  // namespace mirvo::bench
