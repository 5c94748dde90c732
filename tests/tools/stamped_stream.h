#pragma once

// Fake producers that stream mirvo-produce's stamped blocks.

#include <cstdint>
#include <optional>

#include "fake_producer.h"

namespace mirvo::test {

// Serves CMD_INIT and CMD_READ, streams `blocks` stamped blocks and then the
// end-of-data message; with `cut`, closes that many bytes into block
// `blocks` instead.
FakeProducer::Script streams_stamped(std::uint64_t blocks, std::optional<std::size_t> cut = {});

// A data message carrying the block stamp of `sequence`, as mirvo-produce
// sends it.
Bytes stamped_message(std::uint64_t sequence);

}  // namespace mirvo::test
