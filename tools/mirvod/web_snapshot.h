#pragma once

#include <vector>

#include "producer_state.h"
#include "run_source.h"
#include "service_snapshot.h"

namespace mirvo::service {

// The supervisors' statuses as the HTTP endpoint shows them.
// With `runs`, also what each producer published into the stream.
web::ServiceSnapshot web_snapshot(const std::vector<ProducerStatus> &statuses,
                                  const RunSource *runs = nullptr);

}  // namespace mirvo::service
