#include "web_snapshot.h"

#include <chrono>

#include "wire_protocol.h"

namespace mirvo::receive {

web::ServiceSnapshot web_snapshot(const Options &options,
                                  const std::vector<ProducerOutcome> &outcomes) {
  web::ServiceSnapshot snapshot;
  snapshot.service = "mirvo-receive";
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto steady = Clock::now().time_since_epoch();
  snapshot.taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  for (std::size_t i = 0; i < outcomes.size() && i < options.hosts.size(); ++i) {
    const ProducerOutcome &outcome = outcomes[i];
    const bool finished = outcome.finished;
    web::ProducerSnapshot p;
    p.name = options.hosts[i];
    p.host = options.hosts[i];
    p.blocks = outcome.blocks;
    p.bytes = p.blocks * wire::kPayloadSize;
    p.up = !finished && p.blocks != 0;
    p.state = finished ? "stopped" : p.up ? "streaming" : "connecting";
    p.run = p.blocks != 0 || finished ? 1 : 0;  // one session a producer
    p.run_blocks = p.blocks;
    if (const Clock::rep last = outcome.last; last != ProducerOutcome::kNone) {
      // Arrivals are on the steady clock; shown as wall-clock time.
      const auto age = steady - Clock::duration(last);
      p.last_block_ns =
          snapshot.taken_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
    }
    if (finished && !outcome.passed) p.last_error = "failed: see mirvo-receive's output";
    snapshot.producers.push_back(std::move(p));
  }
  return snapshot;
}

}  // namespace mirvo::receive
