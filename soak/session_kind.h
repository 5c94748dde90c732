#pragma once

// How a soak session ends, and the messages between the server side and the
// host process about each session (fixed-size records over pipes).

#include <array>
#include <cstdint>
#include <string_view>

namespace mirvo::soak {

// What the host gives MIRVOtransferInit; the server side checks port 3000 hands it out.
inline constexpr char kAddressText[] = "mirvo-soak host 127.0.0.1";

enum class Kind : std::uint32_t {
  bye,           // the server opens the bye connection
  close,         // the producer calls MIRVOtransferClose between blocks
  close_racing,  // a second host thread calls MIRVOtransferClose while blocks stream
  disconnect,    // the server closes the data connection, perhaps mid-message
  reset,         // the server resets the data connection (RST)
};

inline constexpr std::array<Kind, 5> kAllKinds = {Kind::bye, Kind::close, Kind::close_racing,
                                                  Kind::disconnect, Kind::reset};

constexpr std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::bye: return "bye";
    case Kind::close: return "close";
    case Kind::close_racing: return "close-racing";
    case Kind::disconnect: return "disconnect";
    case Kind::reset: return "reset";
  }
  return "?";
}

constexpr bool ended_by_server_socket(Kind kind) {
  return kind == Kind::disconnect || kind == Kind::reset;
}
constexpr bool ended_by_close(Kind kind) {
  return kind == Kind::close || kind == Kind::close_racing;
}

// Server side to host, before the server starts the session.
struct Order {
  std::uint32_t quit = 0;
  Kind kind = Kind::bye;
  std::uint64_t close_after = 0;     // close kinds: blocks acknowledged before the Close
  std::uint32_t close_delay_ns = 0;  // close-racing: a short pause before it
};

enum class HostProblem : std::uint32_t {
  none,
  no_session,  // MIRVOtransferStatus never turned 1
  session_never_ended,
  refused_early,     // a close session refused a block before the Close
  block_still_busy,  // MIRVOtransferState stayed 1 after the session
};

// Host to server side, once the host has seen the session end.
struct Outcome {
  std::uint64_t first_sequence = 0;  // stamped on the session's first block
  std::uint64_t acknowledged = 0;    // MIRVOtransferTxData calls that returned 0
  std::uint64_t refused = 0;         // calls that returned -1
  HostProblem problem = HostProblem::none;
};

}  // namespace mirvo::soak
