#pragma once

#include <string>
#include <string_view>

#include "service_snapshot.h"

namespace mirvo::web {

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string metrics_text(const ServiceSnapshot &snapshot);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace mirvo::web
