#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace mirvo::service {

// The keys that differ between two configurations and that the running
// service cannot take: the storage, the HTTP endpoint and the sinks.
std::vector<std::string> restart_keys(const ServiceConfig &running, const ServiceConfig &fresh);

}  // namespace mirvo::service
