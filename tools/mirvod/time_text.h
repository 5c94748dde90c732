#pragma once

#include <cstdint>
#include <string>

namespace mirvo::service {

// Now, in UTC nanoseconds since the epoch.
std::int64_t utc_now_ns();

// "2026-12-21T05:43:25Z": UTC nanoseconds since the epoch as ISO-8601 text.
std::string iso_time(std::int64_t ns);

}  // namespace mirvo::service
