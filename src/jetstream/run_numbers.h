#pragma once

#include <cstdint>
#include <string>

#include "lease_bucket.h"
#include "status.h"

namespace mirvo::jetstream {

// The next run number of `producer` for the whole group, taken in the
// group's bucket by compare-and-set: above every number any member took,
// and above `at_least` (the member's own catalog).
store::Result<std::uint64_t> take_run_number(LeaseBucket &bucket, const std::string &producer,
                                             std::uint64_t at_least);

}  // namespace mirvo::jetstream
