#pragma once

#include <chrono>
#include <optional>

#include "end_reason.h"

namespace mirvo::service {

// What one turn of a session saw, besides a block stored.
enum class Turn {
  stop_asked,    // the supervisor is asked to stop
  stopped_held,  // the stop came while the storage refused a block
  gone_held,     // the producer closed while the storage refused a block
  files_lost,    // the run's file was removed or cut while written
  end_of_data,   // the producer's end of data
  closed,        // the producer closed the data connection
  silent,        // a receive slice passed without a message
  failed,        // the receive failed otherwise
};

// What the session knows as it decides.
struct SessionState {
  bool bye_sent = false;                       // a bye is requested: the producer closes next
  bool connection_open = false;                // the data connection is still open
  bool stopping = false;                       // the supervisor is asked to stop
  bool held_lately = false;                    // the storage refused a block a short while ago
  std::chrono::duration<double> silent_for{};  // since the last block
  double timeout = 0;                          // the producer's time-out now, in seconds
};

// What the session does after the turn.
enum class Step { go_on, request_bye, end, end_with_bye };

// What the run's error says of the turn.
enum class Note {
  none,
  turn,           // the turn's own error (the storage's, the receiver's)
  turn_if_first,  // the same, unless an error is already said
  held_back,      // the storage's last error, and that the producer gave up
  silent,         // how long the producer sent nothing
};

struct EndDecision {
  Step step = Step::go_on;
  // How the session ends, when this turn decides it; a session that ends
  // without keeps the reason an earlier turn decided (the bye's).
  std::optional<store::EndReason> reason;
  Note note = Note::none;
  bool operator==(const EndDecision &) const = default;
};

// Every cause of a session's end, in one place.
EndDecision decide_end(Turn turn, const SessionState &state);

}  // namespace mirvo::service
