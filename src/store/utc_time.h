#pragma once

#include <cstdint>
#include <string>

namespace mirvo::store {

int64_t now_ns();
// "2026-12-21T05:43:23.123456789Z".
std::string iso_utc(int64_t ns);
// "2026-12-21", the folder of a run started at ns.
std::string utc_date(int64_t ns);

}  // namespace mirvo::store
