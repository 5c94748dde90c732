#pragma once

// Strict parsing of numeric option values shared by the tools: the whole
// text must be the number, no sign, no trailing characters.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::tools {

std::optional<std::uint64_t> parse_count(std::string_view text);
std::optional<double> parse_seconds(std::string_view text);  // finite, >= 0

// The same, and the value lies in [least, most].
std::optional<std::uint64_t>
parse_count(std::string_view text, std::uint64_t least,
            std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
enum class Zero { allowed, refused };
std::optional<double> parse_seconds(std::string_view text, Zero zero, double most);

// The texts of the tools' usage errors.
std::string quoted(std::string_view text);  // 'text'
// "--name needs <what>, not '<text>'"
std::string needs(std::string_view option, std::string_view what, std::string_view text);
// For what getopt_long returned for a word the program does not take: ':' a
// missing value, anything else an unknown option. `word` is argv[optind - 1].
std::string getopt_error(int code, std::string_view word);

// Prints "<program>: <message>" and a hint to --help on standard error;
// returns the usage error exit status, 2.
int report_usage_error(std::string_view program, std::string_view message);

}  // namespace mirvo::tools
