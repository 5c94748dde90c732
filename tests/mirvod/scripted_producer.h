#pragma once

#include "fake_producer.h"

namespace mirvo::test {

// A fake producer at `address`: the address exchange on port 3000 (address
// text "scripted"), and `script` on the first connection to port 3001.
struct ScriptedProducer {
  ScriptedProducer(const char *address, FakeProducer::Script script);
  // One session after another: an address exchange and the next of
  // `sessions` on each data connection (a bye's connection takes the next
  // one too), for `limit`.
  ScriptedProducer(const char *address, std::vector<FakeProducer::Script> sessions,
                   Millis limit = 30s);
  FakeProducer address_service, data_port;
};

// CMD_INIT and CMD_READ, ten stamped blocks and 5000 bytes of the next, then
// silence until the other side closes the connection.
void stalls_mid_message(int fd);

// CMD_INIT and CMD_READ, ten stamped blocks, then the next one a byte at a
// time for as long as the connection lasts.
void trickles_after_ten(int fd);

}  // namespace mirvo::test
