#include "end_decision.h"

namespace mirvo::service {

using store::EndReason;

EndDecision decide_end(Turn turn, const SessionState &state) {
  // After a bye the session ends when the producer closes or the bye's
  // time-out passes, under the reason the bye was sent for; a bye connection
  // is still due while the data connection is open.
  const Step after_bye = state.connection_open ? Step::end_with_bye : Step::end;
  switch (turn) {
    case Turn::stop_asked:
      if (state.bye_sent) return {};
      return {Step::request_bye, EndReason::stopped, Note::none};
    case Turn::stopped_held: return {Step::end_with_bye, EndReason::stopped, Note::turn};
    // A producer that went away needs no bye.
    case Turn::gone_held: return {Step::end, EndReason::storage_failed, Note::turn};
    // No retry mends a removed or cut file.
    case Turn::files_lost: return {Step::end_with_bye, EndReason::storage_failed, Note::turn};
    case Turn::end_of_data:
      if (state.bye_sent) return {};  // the producer closes next
      return {Step::request_bye, EndReason::end_of_data, Note::none};
    case Turn::closed:
      if (state.bye_sent) return {after_bye, std::nullopt, Note::none};
      break;
    case Turn::silent:
      if (state.bye_sent) return {after_bye, std::nullopt, Note::turn_if_first};
      if (state.silent_for < std::chrono::duration<double>(state.timeout)) return {};
      return {Step::request_bye, EndReason::timeout, Note::silent};
    case Turn::failed:
      if (state.bye_sent) return {after_bye, std::nullopt, Note::turn_if_first};
      if (state.stopping) return {Step::end_with_bye, EndReason::stopped, Note::none};
      break;
  }
  // A producer that gives up while held closes a connection whose end is
  // seen only once the session reads again: its session is the storage's
  // failure.
  if (state.held_lately) return {Step::end, EndReason::storage_failed, Note::held_back};
  if (turn == Turn::closed) return {Step::end, EndReason::closed, Note::none};
  return {Step::end, EndReason::failed, Note::turn};
}

}  // namespace mirvo::service
