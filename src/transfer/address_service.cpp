// The address service: hands the producer's address text to the server on
// port 3000, one short exchange per connection.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host_routines.h"
#include "mirvotransfer.h"
#include "process_exit.h"
#include "service_listener.h"
#include "service_state.h"
#include "threads.h"

namespace mirvo::transfer {
namespace {

constexpr int kMessageLength = kAddressMessageSize;
constexpr int kRecordLength = kAddressSize;
constexpr int kCommandByte = 15;

void copy_address(char *into) {
  pthread_mutex_lock(&state.address_lock);
  std::memcpy(into, IPAddress, kRecordLength);
  pthread_mutex_unlock(&state.address_lock);
  into[kRecordLength - 1] = '\0';
  // A shorter text over a longer one leaves the old tail behind it.
  const std::size_t length = std::strlen(into);
  std::memset(into + length, 0, kRecordLength - length);
}

void check_command(const char *received, int expected) {
  // The command byte is a signed 8-bit value on the wire: 0xFF reads as -1.
  const int code = static_cast<signed char>(received[kCommandByte]);
  if (code != expected)
    std::printf("AddrHandler received cmd with 0x%x when 0x%x expected\n",
                static_cast<unsigned>(code), static_cast<unsigned>(expected));
}

// The exchange, one step a row: the location its error and trace lines
// name, and for a read the command the server should have sent.
struct Step {
  enum Kind { read_command, send_acknowledgement, send_record } kind;
  int expected_command = 0;
};
constexpr Step kExchange[] = {{Step::read_command, 0x10},
                              {Step::send_acknowledgement},
                              {Step::send_record},
                              {Step::read_command, 0x02},
                              {Step::send_acknowledgement}};

// Every step is taken even when an earlier one failed.
void serve_exchange(int socket, char *received, char *acknowledgement) {
  verbose_line("at AddrHandler location 1");
  if (::fcntl(socket, F_SETFL, O_NONBLOCK) == -1)
    std::puts("fcntl() returned an error in AddrHandler");

  int location = 1;
  for (const Step &step : kExchange) {
    int count = 0;
    int error = 0;
    switch (step.kind) {
      case Step::read_command:
        error = TcpRead(&socket, received, kMessageLength, &count, kReplyTimeout);
        break;
      case Step::send_acknowledgement:
        acknowledgement[kCommandByte] = 0;
        error = TcpWrite(&socket, acknowledgement, kMessageLength, &count, kReplyTimeout);
        break;
      case Step::send_record: {
        char record[kRecordLength];
        copy_address(record);
        error = TcpWrite(&socket, record, kRecordLength, &count, kReplyTimeout);
        break;
      }
    }
    if (error != 0)
      std::printf("%s error in AddrHandler at location %d: code 0x%x\n",
                  step.kind == Step::read_command ? "TcpRead" : "TcpWrite", location,
                  static_cast<unsigned>(error));
    ++location;
    if (verbose()) std::printf("at AddrHandler location %d\n", location);
    if (step.kind == Step::read_command) check_command(received, step.expected_command);
  }

  TcpClose(&socket);
  char now[kRecordLength];
  copy_address(now);
  std::printf("Supplied address %s to MIRVO server\n", now);
}

}  // namespace

void *AddrHandler(void *) {
  char acknowledgement[kMessageLength] = {};
  // 27182818 as a big-endian 32-bit integer.
  acknowledgement[0] = 0x01;
  acknowledgement[1] = static_cast<char>(0x9E);
  acknowledgement[2] = static_cast<char>(0xC6);
  acknowledgement[3] = static_cast<char>(0xE2);
  char received[kMessageLength] = {};

  block_signals();
  verbose_line("AddrHandler starting");

  int listener = 0;
  if (const int error = open_listener(&listener, kAddressPort, "AddrHandler")) {
    std::printf("Fatal error 0x%x on TcpOpen() in AddrHandler\n", static_cast<unsigned>(error));
    end_process(1);
  }
  state.AddrSocket = listener;
  std::puts("TCP/IP server socket created for AddrHandler");

  for (;;) {
    Connection connection;
    if (accept_connection(state.AddrSocket.load(), "AddrHandler", -1, &connection) ==
        Accepted::broken_listener) {
      std::printf("TcpOpen error in AddrHandler at location 0: code 0x%x\n",
                  static_cast<unsigned>(TCP_ERR_ACCEPT));
      // The listening socket is neither served nor closed: the data port
      // goes on without the address service.
      ::sleep(1);
      continue;
    }
    serve_exchange(connection.socket, received, acknowledgement);
  }
}

}  // namespace mirvo::transfer
