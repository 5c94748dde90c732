#include "producer_state.h"

namespace mirvo::service {

std::string_view to_text(ProducerState state) {
  switch (state) {
    case ProducerState::connecting: return "connecting";
    case ProducerState::streaming: return "streaming";
    case ProducerState::waiting: return "waiting";
    case ProducerState::held: return "held";
    case ProducerState::standby: return "standby";
    case ProducerState::stopped: return "stopped";
  }
  return "unknown";
}

}  // namespace mirvo::service
