/*
 * Fetches the address text in a fixed exchange on a connection of its own: request,
 * acknowledgement, record, confirmation, second acknowledgement. Each reply is buffered whole,
 * checked in place and then consumed, so that the next read starts on a message boundary. A reply
 * that is cut short or malformed throws Failure, and the connection closes when it goes out of
 * scope.
 */
#include "address_query.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "connection.h"
#include "failure.h"
#include "mirvotransfer.h"
#include "wire.h"

namespace mirvo::receive {
namespace {

using Message = std::array<unsigned char, MIRVO_ADDRESS_MESSAGE_SIZE>;

constexpr unsigned char kAsk = 0x10;
constexpr unsigned char kConfirm = 0x02;
// Split by shifts with the high byte first, so the comparison with received bytes does not depend
// on the host's byte order: 0x01020304 would give 01 02 03 04.
constexpr unsigned char kMagic[4] = {(MIRVO_ADDRESS_MAGIC >> 24) & 0xFF,
                                     (MIRVO_ADDRESS_MAGIC >> 16) & 0xFF,
                                     (MIRVO_ADDRESS_MAGIC >> 8) & 0xFF, MIRVO_ADDRESS_MAGIC & 0xFF};

// The command sits in the byte at index 15; the empty braces zero all the others.
Message request(unsigned char command) {
  Message message{};
  message[15] = command;
  return message;
}

// The pointer leads into the connection's own buffer and holds only until the next fill, which may
// move the bytes. The caller consumes them when done. This fill has no end time and ignores stop
// requests, so a result other than ready means that the peer closed.
const unsigned char *receive(Connection &connection, std::size_t size, const std::string &what) {
  if (connection.fill(size, what) != Connection::Fill::ready)
    throw Failure("the address service at " + connection.name() +
                  " closed the connection before sending " + what + " (" +
                  std::to_string(connection.buffered()) + " of " + std::to_string(size) +
                  " bytes)");
  return connection.data();
}

void expect_acknowledgement(Connection &connection, const char *which) {
  const unsigned char *ack =
      receive(connection, MIRVO_ADDRESS_MESSAGE_SIZE, std::string(which) + " acknowledgement");
  // Only the leading magic is compared; the rest of the message is consumed unchecked.
  if (std::memcmp(ack, kMagic, sizeof kMagic) != 0)
    throw Failure(
        std::string("malformed ") + which +
        " acknowledgement from the address service: " + hex(ack, MIRVO_ADDRESS_MESSAGE_SIZE));
  connection.consume(MIRVO_ADDRESS_MESSAGE_SIZE);
}

// The backslash is escaped as well, to keep the result unambiguous: a newline byte becomes \x0a
// and a real backslash \x5c.
std::string printable(const unsigned char *text, std::size_t size) {
  std::string shown;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != '\\') {
      shown += static_cast<char>(text[i]);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", text[i]);
      shown += escape;
    }
  }
  return shown;
}

}  // namespace

std::string query_address(const Options &options, const std::string &host) {
  Connection connection = Connection::open(host, MIRVO_ADDRESS_PORT, options.timeout, options.wait);
  const Message ask = request(kAsk);
  connection.send_all(ask.data(), ask.size(), "the address request");
  expect_acknowledgement(connection, "first");

  const unsigned char *record = receive(connection, MIRVO_ADDRESS_SIZE, "the address record");
  // The text ends at the first zero and what follows it is ignored; a zero in the first byte gives
  // an empty address.
  const void *end = std::memchr(record, 0, MIRVO_ADDRESS_SIZE);
  if (end == nullptr)
    throw Failure("malformed address record: no terminating zero in " +
                  std::to_string(MIRVO_ADDRESS_SIZE) + " bytes: " + hex(record, 16) + " ...");
  const std::string address =
      printable(record, static_cast<std::size_t>(static_cast<const unsigned char *>(end) - record));
  connection.consume(MIRVO_ADDRESS_SIZE);

  const Message confirm = request(kConfirm);
  connection.send_all(confirm.data(), confirm.size(), "the address confirmation");
  expect_acknowledgement(connection, "second");
  return address;
}

}  // namespace mirvo::receive
