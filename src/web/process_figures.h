#pragma once

#include <optional>
#include <string_view>

#include "service_snapshot.h"

namespace mirvo::web {

// This process's CPU time, memory, descriptors and start, from /proc/self;
// none where /proc cannot be read.
std::optional<ProcessSnapshot> read_process_figures();

// The figures in the text of /proc/<pid>/stat, with the boot time (btime
// of /proc/stat) and the kernel's clock tick and page size; none when the
// text is not such a line. The descriptor counts are left 0.
std::optional<ProcessSnapshot> parse_process_stat(std::string_view stat, long long boot_seconds,
                                                  long ticks_per_second, long page_size);

}  // namespace mirvo::web
