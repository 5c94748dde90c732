#pragma once

#include <vector>

#include "options.h"
#include "producer_run.h"
#include "service_snapshot.h"

namespace mirvo::receive {

// The producers of this run as the HTTP endpoint shows them, one per --host.
web::ServiceSnapshot web_snapshot(const Options &options,
                                  const std::vector<ProducerOutcome> &outcomes);

}  // namespace mirvo::receive
