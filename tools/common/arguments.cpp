#include "arguments.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mirvo::tools {

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t least,
                                         std::uint64_t most) {
  const auto value = parse_count(text);
  if (!value || *value < least || *value > most) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(std::string_view text, Zero zero, double most) {
  const auto value = parse_seconds(text);
  if (!value || (zero == Zero::refused && *value <= 0) || *value > most) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) {
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

std::string needs(std::string_view option, std::string_view what, std::string_view text) {
  std::string result(option);
  result += " needs ";
  result += what;
  result += ", not ";
  result += quoted(text);
  return result;
}

std::string getopt_error(int code, std::string_view word) {
  if (code == ':') return "option " + quoted(word) + " needs a value";
  return "unknown option " + quoted(word);
}

int report_usage_error(std::string_view program, std::string_view message) {
  const int program_size = static_cast<int>(program.size());
  std::fprintf(stderr, "%.*s: %.*s\nTry '%.*s --help'.\n", program_size, program.data(),
               static_cast<int>(message.size()), message.data(), program_size, program.data());
  return 2;
}

}  // namespace mirvo::tools
