#pragma once

#include <cstdint>
#include <string_view>

#include "status.h"

namespace mirvo::store {

// Where a producer's run numbers come from when they are not this catalog's
// alone (services sharing the producer): the next number, above `highest`,
// the catalog's own highest for the producer.
class RunNumbers {
 public:
  virtual ~RunNumbers() = default;
  virtual Result<std::uint64_t> take(std::string_view producer, std::uint64_t highest) = 0;
};

}  // namespace mirvo::store
