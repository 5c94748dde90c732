#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "end_reason.h"
#include "leases.h"
#include "run_record.h"

namespace mirvo::service {

// What a producer's supervisor is doing: connecting to the producer,
// streaming a run, waiting out a back-off after a refusal or a failure,
// held (the storage refuses blocks, so it stops reading), standby (another
// member of its group holds the producer's lease), stopped.
enum class ProducerState { connecting, streaming, waiting, held, standby, stopped };

std::string_view to_text(ProducerState state);

// A snapshot of one supervisor, for --status and the HTTP endpoint.
struct ProducerStatus {
  std::string name;
  std::string host;
  ProducerState state = ProducerState::connecting;
  std::int64_t since_ns = 0;       // when it entered the state, UTC
  std::uint64_t run = 0;           // the current or last run, 0 before the first
  std::uint64_t run_blocks = 0;    // blocks of that run
  std::uint64_t sessions = 0;      // runs since the service started
  std::uint64_t blocks = 0;        // blocks stored since the service started
  std::string last_error;          // why it last waited or was held
  std::int64_t last_error_ns = 0;  // when, UTC; 0: never
  std::uint64_t bytes = 0;         // payload bytes stored since the service started
  std::int64_t last_block_ns = 0;  // when the last block was stored, UTC; 0: none yet
  // Runs ended since the service started, one count per row of
  // store::kEndReasonRows (store::end_reason_index).
  std::array<std::uint64_t, store::kEndReasonCount> runs_by_reason{};
  bool verified = false;             // its blocks' stamps are checked
  VerifyCounts verify;               // of the ended runs
  VerifyCounts run_verify;           // of the current run so far
  std::uint64_t storage_errors = 0;  // episodes of a refusing storage, records not written
  std::int64_t held_ns = 0;          // time held back, episodes that ended
  // When the current or last run started, UTC.
  std::int64_t run_started_ns = 0;
  // In a group: its lease as last seen; none without a group.
  std::optional<LeaseStanding> lease;
};

}  // namespace mirvo::service
