#include "scripted_producer.h"

#include <string>

#include "peer.h"
#include "stamped_stream.h"

namespace mirvo::test {
namespace {

void serve_address(int fd) {
  Bytes ack(24, 0);
  ack[0] = 0x01, ack[1] = 0x9E, ack[2] = 0xC6, ack[3] = 0xE2;
  Bytes record(80, 0);
  const std::string text = "scripted";
  std::copy(text.begin(), text.end(), record.begin());
  if (!receive_bytes(fd, 24) || !send_bytes(fd, ack) || !send_bytes(fd, record) ||
      !receive_bytes(fd, 24))
    return;
  send_bytes(fd, ack);
}

}  // namespace

ScriptedProducer::ScriptedProducer(const char *address, FakeProducer::Script script)
    : address_service(3000, serve_address, address), data_port(3001, std::move(script), address) {}

ScriptedProducer::ScriptedProducer(const char *address, std::vector<FakeProducer::Script> sessions,
                                   Millis limit)
    : address_service(3000, std::vector<FakeProducer::Script>(sessions.size(), serve_address),
                      address, limit),
      data_port(3001, std::move(sessions), address, limit) {}

void trickles_after_ten(int fd) {
  if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
  for (std::uint64_t i = 0; i < 10; ++i)
    if (!send_bytes(fd, stamped_message(i))) return;
  trickle(fd, stamped_message(10), 812, 100ms);
}

void stalls_mid_message(int fd) {
  if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
  for (std::uint64_t i = 0; i < 10; ++i) send_bytes(fd, stamped_message(i));
  const Bytes next = stamped_message(10);
  send_bytes(fd, Bytes(next.begin(), next.begin() + 5000));
  receive_bytes(fd, 1, 25s);
}

}  // namespace mirvo::test
