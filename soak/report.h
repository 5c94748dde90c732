#pragma once

#include <string>

#include "soak.h"

namespace mirvo::soak {

void print_report(const Figures &figures);
// false when the file could not be written.
bool write_json(const Figures &figures, const std::string &path);

}  // namespace mirvo::soak
