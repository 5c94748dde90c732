#pragma once

#include <cstdint>
#include <string>

namespace mirvo::service {

// "2026-12-21T05:43:25Z": UTC nanoseconds since the epoch as ISO-8601 text.
std::string iso_time(std::int64_t ns);

}  // namespace mirvo::service
