#pragma once
// The producer library's own time limits, as its peers and hosts see them,
// and the bound of a test's wait for anything the library does.

#include <chrono>

namespace mirvo::test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A command read and a data-message write: 125 fifths of a second.
inline constexpr milliseconds command_read_limit = seconds(25);
inline constexpr milliseconds data_write_limit = seconds(25);
// A reply write and the bye handler's read: 25 fifths.
inline constexpr milliseconds reply_limit = seconds(5);
// A vanished peer of an idle data connection: keepalive after 5 s of
// silence, five probes a second apart.
inline constexpr milliseconds dead_peer_limit = seconds(10);
// MIRVOtransferTxRestart's pause at the first start.
inline constexpr milliseconds start_pause = seconds(2);

// A wait for the library gives it the longest it may wait on a peer before
// it reports, and room for a slow build (sanitizers, two CPUs, a loaded
// machine) besides; a wait that ends sooner is a guess that such a build
// loses now and then.
inline constexpr milliseconds library_limit = data_write_limit + seconds(10);
// A host's answer to a command, which may itself wait for the library.
inline constexpr milliseconds answer_limit = library_limit + seconds(10);

}  // namespace mirvo::test
