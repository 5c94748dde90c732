#pragma once

// Strict parsing of numeric option values shared by the tools: the whole
// text must be the number, no sign, no trailing characters.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirvo::tools {

std::optional<std::uint64_t> parse_count(std::string_view text);
std::optional<double> parse_seconds(std::string_view text);  // finite, >= 0

}  // namespace mirvo::tools
