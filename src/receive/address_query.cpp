// The address exchange on port 3000.
#include <cstring>

#include "receiver.h"
#include "wire.h"
#include "wire_protocol.h"

namespace mirvo::rx {
namespace {

constexpr unsigned char kAsk = 0x10;
constexpr unsigned char kConfirm = 0x02;

Outcome expect_ack(Connection &connection, const Wait &wait, const char *which) {
  AddressMessage ack{};
  Outcome outcome = read_exactly(connection, ack.data(), ack.size(), wait,
                                 std::string("the ") + which + " acknowledgement");
  if (outcome.failed()) return outcome;
  if (!is_address_ack(ack.data()))
    return failure(MIRVO_RX_ERR_PROTOCOL,
                   std::string("malformed ") + which +
                       " acknowledgement from the address service: " + hex(ack.data(), ack.size()));
  return success();
}

}  // namespace

Outcome Receiver::query_address(char *text) {
  const std::lock_guard<std::mutex> call(calls_);
  if (stopped_) return stopped("the address not asked for");
  // One deadline for the whole exchange, however the service paces it.
  const Wait wait = call_wait();
  Connection connection;
  Outcome outcome = Connection::open(connection, address_of(wire::kAddressPort), nullptr, 0, wait,
                                     name_of(wire::kAddressPort));
  if (outcome.failed()) return outcome;
  const AddressMessage ask = address_request(kAsk);
  outcome = connection.send_all(ask.data(), ask.size(), wait, "the address request");
  if (outcome.failed()) return outcome;
  outcome = expect_ack(connection, wait, "first");
  if (outcome.failed()) return outcome;

  std::array<unsigned char, wire::kAddressSize> record{};
  outcome = read_exactly(connection, record.data(), record.size(), wait, "the address record");
  if (outcome.failed()) return outcome;
  const void *end = std::memchr(record.data(), 0, record.size());
  if (end == nullptr)
    return failure(MIRVO_RX_ERR_PROTOCOL, "malformed address record: no terminating zero in " +
                                              std::to_string(record.size()) +
                                              " bytes: " + hex(record.data(), 16) + " ...");

  const AddressMessage confirm = address_request(kConfirm);
  outcome = connection.send_all(confirm.data(), confirm.size(), wait, "the address confirmation");
  if (outcome.failed()) return outcome;
  outcome = expect_ack(connection, wait, "second");
  if (outcome.failed()) return outcome;
  const auto length =
      static_cast<std::size_t>(static_cast<const unsigned char *>(end) - record.data());
  std::memcpy(text, record.data(), length + 1);
  return success();
}

}  // namespace mirvo::rx
