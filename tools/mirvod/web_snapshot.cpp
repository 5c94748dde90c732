/*
 * Converts producer statuses into the plain snapshot the HTTP endpoint shows. The clock is read
 * once, and that time also closes the books on a hold still in progress. Without a run source, the
 * stream and publish fields keep their defaults.
 */
#include "web_snapshot.h"

#include <algorithm>
#include <tuple>

#include "end_reason.h"
#include "process_figures.h"
#include "time_text.h"
#include "version.h"

namespace mirvo::service {

web::ServiceSnapshot web_snapshot(const std::vector<ProducerStatus> &statuses,
                                  const RunSource *runs) {
  web::ServiceSnapshot snapshot;
  snapshot.service = "mirvod";
  snapshot.taken_ns = utc_now_ns();
  snapshot.version = kVersion;
  snapshot.process = web::read_process_figures();
  if (runs != nullptr) {
    snapshot.stream_connection = runs->stream_connection();
    std::tie(snapshot.stream, snapshot.stream_discarded) = runs->stream_discarded();
  }
  for (const ProducerStatus &status : statuses) {
    web::ProducerSnapshot p;
    p.name = status.name;
    p.host = status.host;
    p.state = std::string(to_text(status.state));
    // A held producer counts as up, just like a streaming one.
    p.up = status.state == ProducerState::streaming || status.state == ProducerState::held;
    p.state_since_ns = status.since_ns;
    p.run = status.run;
    p.run_started_ns = status.run_started_ns;
    p.run_blocks = status.run_blocks;
    p.blocks = status.blocks;
    p.bytes = status.bytes;
    // Every known end reason gets an entry, including those whose count is zero.
    for (const store::EndReasonRow &row : store::kEndReasonRows)
      p.runs_by_end_reason.emplace_back(row.label,
                                        status.runs_by_reason[store::end_reason_index(row.reason)]);
    p.last_block_ns = status.last_block_ns;
    // Left untouched unless the status is marked verified, so unchecked differs from zero errors.
    if (status.verified) p.verify_errors = status.verify + status.run_verify;
    p.storage_errors = status.storage_errors;
    // Adds the current hold to the stored total: 2 s stored and held for 3 s gives 5.0. The clamp
    // at zero keeps a UTC clock set back from shrinking the total.
    std::int64_t held_ns = status.held_ns;
    if (status.state == ProducerState::held)
      held_ns += std::max<std::int64_t>(0, snapshot.taken_ns - status.since_ns);
    p.backpressure_seconds = static_cast<double>(held_ns) / 1e9;
    p.last_error = status.last_error;
    p.last_error_ns = status.last_error_ns;
    if (runs != nullptr) p.publish = runs->publish_counters(status.name);
    if (status.lease)
      p.lease = web::ProducerSnapshot::Lease{status.lease->held, status.lease->holder,
                                             status.lease->since_ns};
    snapshot.producers.push_back(std::move(p));
  }
  return snapshot;
}

}  // namespace mirvo::service
