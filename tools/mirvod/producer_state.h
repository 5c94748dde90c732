#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvo::service {

// What a producer's supervisor is doing: connecting to the producer,
// streaming a run, waiting out a back-off after a refusal or a failure,
// held (the storage refuses blocks, so it stops reading), stopped.
enum class ProducerState { connecting, streaming, waiting, held, stopped };

std::string_view to_text(ProducerState state);

// A snapshot of one supervisor, for --status.
struct ProducerStatus {
  std::string name;
  std::string host;
  ProducerState state = ProducerState::connecting;
  std::int64_t since_ns = 0;     // when it entered the state, UTC
  std::uint64_t run = 0;         // the current or last run, 0 before the first
  std::uint64_t run_blocks = 0;  // blocks of that run
  std::uint64_t sessions = 0;    // runs since the service started
  std::uint64_t blocks = 0;      // blocks stored since the service started
  std::string last_error;        // why it last waited or was held
};

}  // namespace mirvo::service
