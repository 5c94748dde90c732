#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace mirvo::soak {

// What the host process holds at one moment, from /proc/<pid>.
struct ResourceSample {
  std::int64_t rss_kb = 0;
  std::int64_t descriptors = 0;
  std::int64_t threads = 0;
};

std::optional<ResourceSample> sample_resources(pid_t pid);

// First, last and largest of a series of samples of one quantity.
struct Series {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t max = 0;
  std::int64_t count = 0;

  void add(std::int64_t value) {
    if (count++ == 0) first = max = value;
    last = value;
    max = std::max(max, value);
  }
  std::int64_t growth() const { return max - first; }
};

}  // namespace mirvo::soak
