/*
 * Plays the producer's end of the data port over blocking sockets: the listener comes first, each
 * accepted connection then goes through the command exchange, and data messages and the
 * end-of-data message follow only after that.
 */
#include "data_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bench.h"
#include "mirvotransfer.h"

namespace mirvo::bench {

int listen_data_port(int buffer, bool any) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Runs follow each other on the same fixed port, and connections still in TIME_WAIT would
  // otherwise make bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  set_buffers(fd, buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  address.sin_port = htons(MIRVO_DATA_PORT);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 5) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool take_commands(int fd) {
  char command[MIRVO_CONTROL_SIZE];
  if (!recv_all(fd, command, sizeof command)) return false;
  std::memset(command, 0, 4);
  return send_all(fd, command, sizeof command) && recv_all(fd, command, sizeof command);
}

void fill_data_message(char *message) {
  std::memset(message, 0, 4);
  std::memset(message + 4, 0x5A, MIRVO_CONTROL_SIZE - 4);
  for (int i = MIRVO_CONTROL_SIZE; i < MIRVO_MESSAGE_SIZE; ++i) message[i] = char(i * 7);
}

bool send_end_of_data(int fd) {
  // The remaining bytes are zero, so the code reads back as a little-endian word.
  const char end_of_data[MIRVO_CONTROL_SIZE] = {REPLY_NOREAD};
  return send_all(fd, end_of_data, sizeof end_of_data);
}

}  // namespace mirvo::bench
