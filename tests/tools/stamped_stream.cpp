#include "stamped_stream.h"

#include "block_stamp.h"
#include "wire_protocol.h"

namespace mirvo::test {

Bytes stamped_message(std::uint64_t sequence) {
  Bytes message(wire::kMessageSize, 0x5A);
  message[0] = message[1] = message[2] = message[3] = 0;
  tools::stamp_block(message.data() + wire::kControlSize, sequence);
  return message;
}

FakeProducer::Script streams_stamped(std::uint64_t blocks, std::optional<std::size_t> cut) {
  return [blocks, cut](int fd) {
    if (!answer_init(fd) || !receive_bytes(fd, 12)) return;
    for (std::uint64_t i = 0; i < blocks; ++i)
      if (!send_bytes(fd, stamped_message(i))) return;
    if (cut) {
      const Bytes message = stamped_message(blocks);
      send_bytes(fd, Bytes(message.begin(), message.begin() + static_cast<long>(*cut)));
      return;
    }
    send_bytes(fd, Bytes{wire::kReplyNoread, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  };
}

}  // namespace mirvo::test
