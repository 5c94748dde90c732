#pragma once

#include <vector>

#include "producer_state.h"
#include "service_snapshot.h"

namespace mirvo::service {

// The supervisors' statuses as the HTTP endpoint shows them.
web::ServiceSnapshot web_snapshot(const std::vector<ProducerStatus> &statuses);

}  // namespace mirvo::service
