// The address service: hands the producer's address text to the server on
// port 3000, one short exchange per connection.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_routines.h"
#include "mirvotransfer.h"
#include "service_state.h"

namespace mirvo::transfer {
namespace {

constexpr int message_length = MIRVO_ADDRESS_MESSAGE_SIZE;
constexpr int record_length = MIRVO_ADDRESS_SIZE;
constexpr int command_byte = 15;

void copy_address(char *into) {
  pthread_mutex_lock(&state.address_lock);
  std::memcpy(into, IPAddress, record_length);
  pthread_mutex_unlock(&state.address_lock);
  into[record_length - 1] = '\0';
}

void check_command(const char *received, int expected) {
  // The command byte is a signed 8-bit value on the wire: 0xFF reads as -1.
  const int code =
      static_cast<signed char>(received[command_byte]);  // NOLINT(bugprone-signed-char-misuse)
  if (code != expected)
    std::printf("AddrHandler received cmd with 0x%x when 0x%x expected\n",
                static_cast<unsigned>(code), static_cast<unsigned>(expected));
}

// Every step is taken even when an earlier one failed.
void serve_exchange(int socket, char *received, char *acknowledgement) {
  int count = 0;
  verbose_line("at AddrHandler location 1");
  if (::fcntl(socket, F_SETFL, O_NONBLOCK) == -1)
    std::puts("fcntl() returned an error in AddrHandler");

  if (const int error = TcpRead(&socket, received, message_length, &count, reply_timeout))
    std::printf("TcpRead error in AddrHandler at location 1: code 0x%x\n",
                static_cast<unsigned>(error));
  verbose_line("at AddrHandler location 2");
  check_command(received, 0x10);

  acknowledgement[command_byte] = 0;
  if (const int error = TcpWrite(&socket, acknowledgement, message_length, &count, reply_timeout))
    std::printf("TcpWrite error in AddrHandler at location 2: code 0x%x\n",
                static_cast<unsigned>(error));
  verbose_line("at AddrHandler location 3");

  char record[record_length] = {};
  copy_address(record);
  std::memset(record + std::strlen(record), 0, record_length - std::strlen(record));
  if (const int error = TcpWrite(&socket, record, record_length, &count, reply_timeout))
    std::printf("TcpWrite error in AddrHandler at location 3: code 0x%x\n",
                static_cast<unsigned>(error));
  verbose_line("at AddrHandler location 4");

  if (const int error = TcpRead(&socket, received, message_length, &count, reply_timeout))
    std::printf("TcpRead error in AddrHandler at location 4: code 0x%x\n",
                static_cast<unsigned>(error));
  verbose_line("at AddrHandler location 5");
  check_command(received, 0x02);

  acknowledgement[command_byte] = 0;
  if (const int error = TcpWrite(&socket, acknowledgement, message_length, &count, reply_timeout))
    std::printf("TcpWrite error in AddrHandler at location 5: code 0x%x\n",
                static_cast<unsigned>(error));
  verbose_line("at AddrHandler location 6");

  TcpClose(&socket);
  char now[record_length];
  copy_address(now);
  std::printf("Supplied address %s to MIRVO server\n", now);
}

}  // namespace

void *AddrHandler(void *) {
  char acknowledgement[message_length] = {};
  // 27182818 as a big-endian 32-bit integer.
  acknowledgement[0] = 0x01;
  acknowledgement[1] = static_cast<char>(0x9E);
  acknowledgement[2] = static_cast<char>(0xC6);
  acknowledgement[3] = static_cast<char>(0xE2);
  char received[message_length] = {};

  verbose_line("AddrHandler starting");
  signal_block();

  int listener = 0;
  if (const int error = TcpOpen(&listener, nullptr, address_port, 0, 0)) {
    std::printf("Fatal error 0x%x on TcpOpen() in AddrHandler\n", static_cast<unsigned>(error));
    std::exit(1);
  }
  state.AddrSocket = listener;
  std::puts("TCP/IP server socket created for AddrHandler");

  for (;;) {
    int socket = state.AddrSocket.load();
    if (const int error = TcpOpen(&socket, nullptr, 0, 0, 0)) {
      std::printf("TcpOpen error in AddrHandler at location 0: code 0x%x\n",
                  static_cast<unsigned>(error));
      // The slot still holds the listening socket: neither serve nor close it.
      ::usleep(100000);
      continue;
    }
    serve_exchange(socket, received, acknowledgement);
  }
}

}  // namespace mirvo::transfer
