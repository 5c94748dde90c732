#pragma once

#include <string>

#include "options.h"

namespace mirvo::receive {

// Asks the producer's address service (port 3000) for the address text the
// producer was started with. Non-printing bytes come back as \xNN.
std::string query_address(const Options &options, const std::string &host);

}  // namespace mirvo::receive
