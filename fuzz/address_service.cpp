// The address service on port 3000, fed the fuzzer's bytes as the server's
// side of a real loopback connection, with address texts stored before or
// during the exchange.
//
// Input: flags, a text length, the text, then the server's stream.
//   flags bit 0  store the text with MIRVOtransferInit before connecting
//         bit 1  store it from another thread during the exchange instead
//         bit 2  send the stream in pieces of (flags >> 4) + 1 bytes
//         bit 3  reset the connection after sending instead of reading
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "loopback.h"
#include "mirvotransfer.h"

using namespace mirvo::fuzz;

namespace {

constexpr std::size_t message_size = MIRVO_ADDRESS_MESSAGE_SIZE;
constexpr std::size_t record_size = MIRVO_ADDRESS_SIZE;

std::string stored = "fuzz-address";  // what IPAddress holds

Bytes record_of(const std::string &text) {
  Bytes record(record_size, 0);
  std::memcpy(record.data(), text.data(), text.size());
  return record;
}

bool is_acknowledgement(const std::uint8_t *bytes) {
  static const std::uint8_t head[4] = {0x01, 0x9e, 0xc6, 0xe2};
  if (std::memcmp(bytes, head, sizeof head) != 0) return false;
  for (std::size_t i = sizeof head; i < message_size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// MIRVOtransferInit's own answer: -1 and nothing stored beyond 79 characters.
void store(const std::string &text) {
  const int result = MIRVOtransferInit(text.c_str());
  expect(result == (text.size() <= 79 ? 0 : -1), "MIRVOtransferInit result");
}

void check_plain_exchange() {
  Bytes messages(2 * message_size, 0);
  messages[15] = 0x10;
  messages[message_size + 15] = 0x02;
  const int fd = connect_to(MIRVO_ADDRESS_PORT);
  expect(send_all(fd, messages.data(), messages.size()), "exchange not sent");
  Bytes received;
  expect(read_until_closed(fd, Millis(15000), &received),
         "the address service did not close the connection");
  ::close(fd);
  expect(received.size() == 2 * message_size + record_size, "exchange length after a reset");
  const Bytes record(received.begin() + message_size,
                     received.begin() + message_size + record_size);
  expect_bytes(record, record_of(stored), "address record after a reset");
}

void start_service() {
  store(stored);
  // Waits until the service listens: an empty exchange.
  const int fd = connect_to(MIRVO_ADDRESS_PORT);
  ::shutdown(fd, SHUT_WR);
  expect(read_until_closed(fd, Millis(15000), nullptr), "the first exchange did not end");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_stdout();
  MIRVOtransferSetVerbose(1);
  return 0;
}

// The service starts with the first input: a process that only directs
// others (libFuzzer's -merge) must leave the ports to them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool started = (start_service(), true);
  (void)started;
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::size_t length = input.byte() % 100;
  // The text ends at its first zero byte, as a C string does.
  std::string text(reinterpret_cast<const char *>(input.rest()),
                   length < input.left() ? length : input.left());
  text.resize(std::strlen(text.c_str()));
  input.skip(length);
  const Bytes stream(input.rest(), input.rest() + input.left());

  const std::string before = stored;
  const bool storing = (flags & 1) != 0, during = (flags & 2) != 0;
  if (storing && !during) {
    store(text);
    if (text.size() <= 79) stored = text;
  }

  // The address connection is accepted after the previous exchange closed.
  const int fd = connect_to(MIRVO_ADDRESS_PORT);
  std::thread rewriter;
  if (storing && during) rewriter = std::thread([&text] { store(text); });

  bool sent = true;
  const std::size_t piece = (flags & 4) ? (flags >> 4) + 1u : stream.size() + 1;
  for (std::size_t at = 0; sent && at < stream.size(); at += piece)
    sent = send_all(fd, stream.data() + at, std::min(piece, stream.size() - at));
  if (flags & 8) {
    close_with_reset(fd);
    if (rewriter.joinable()) rewriter.join();
    if (storing && during && text.size() <= 79) stored = text;
    // The next exchange comes after the reset one and must be whole.
    check_plain_exchange();
    return 0;
  }
  ::shutdown(fd, SHUT_WR);
  Bytes received;
  expect(read_until_closed(fd, Millis(15000), &received),
         "the address service did not close the connection");
  ::close(fd);
  if (rewriter.joinable()) rewriter.join();

  // The exchange reads at most two messages: with nothing left unread the
  // service closes cleanly and everything it sent arrives.
  const bool consumed = stream.size() <= 2 * message_size;
  if (consumed) expect(received.size() == 2 * message_size + record_size, "exchange length");
  if (received.size() >= message_size)
    expect(is_acknowledgement(received.data()), "first acknowledgement");
  if (received.size() >= message_size + record_size) {
    const Bytes record(received.begin() + message_size,
                       received.begin() + message_size + record_size);
    bool known = record == record_of(stored);
    if (storing && during)
      known =
          known || record == record_of(before) || (text.size() <= 79 && record == record_of(text));
    expect(known, "address record is neither the old nor the new text");
  }
  if (received.size() == 2 * message_size + record_size)
    expect(is_acknowledgement(received.data() + message_size + record_size),
           "second acknowledgement");

  if (storing && during && text.size() <= 79) stored = text;
  return 0;
}
