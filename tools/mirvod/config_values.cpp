/*
 * Turns single TOML values and size strings into checked settings, and gathers what is wrong with
 * them. A reader that rejects a node adds a line to the caller's Problems and returns nullopt, so
 * a caller can go on to the next key and report many mistakes in one pass. The size and host
 * helpers work on plain text and know nothing of Problems; their callers word the mistake.
 */
#include "config_values.h"

#include <algorithm>
#include <cstdio>

namespace mirvo::service {

std::vector<std::string> Problems::take() {
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> lines;
  // The texts are moved out while errors_ keeps its entries, so take() is for one call at the end,
  // and empty() stays false after it.
  for (auto &[line, text] : errors_) lines.push_back(std::move(text));
  return lines;
}

std::string type_name(const toml::node &node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Nineteen digits are at most 9999999999999999999, below 2^64, so stoull cannot throw out of
  // range.
  if (digits == 0 || digits > 19) return std::nullopt;
  const std::uint64_t number = std::stoull(std::string(text.substr(0, digits)));
  std::string_view unit = text.substr(digits);
  // One space may stand before the unit: "512 MiB" leaves "MiB", while two spaces leave " MiB",
  // which matches no unit.
  if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  static const std::pair<std::string_view, std::uint64_t> kUnits[] = {{"", 1},
                                                                      {"B", 1},
                                                                      {"KiB", 1ull << 10},
                                                                      {"MiB", 1ull << 20},
                                                                      {"GiB", 1ull << 30},
                                                                      {"TiB", 1ull << 40},
                                                                      {"kB", 1000},
                                                                      {"KB", 1000},
                                                                      {"MB", 1000000},
                                                                      {"GB", 1000000000},
                                                                      {"TB", 1000000000000}};
  for (const auto &[name, scale] : kUnits) {
    if (unit != name) continue;
    // Divides rather than multiplies, so the test cannot itself overflow: for TiB the limit is
    // 16777215, and "16777216TiB", exactly 2^64, is refused.
    if (number > UINT64_MAX / scale) return std::nullopt;
    return number * scale;
  }
  return std::nullopt;
}

std::string size_text(std::uint64_t bytes) {
  static const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  double value = static_cast<double>(bytes);
  // 1536 is divided once and gives "1536 bytes (1.5 KiB)". The bound on unit keeps the index
  // inside kUnits, so larger values stay in TiB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%llu bytes (%.4g %s)", static_cast<unsigned long long>(bytes),
                value, kUnits[unit]);
  return text;
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> checked_text(const toml::node &node, const std::string &key,
                                        Problems &problems, bool (*valid)(std::string_view),
                                        const std::string &what) {
  const auto text = node.value<std::string>();
  // is_string() is asked first because text is empty for other types and must not be dereferenced
  // then.
  if (node.is_string() && valid(*text)) return text;
  problems.add(node.source(), key,
               "needs " + what + ", not " +
                   (node.is_string() ? std::string("\"") + *text + "\"" : type_name(node)));
  return std::nullopt;
}

std::optional<std::int64_t> integer_in(const toml::node &node, const std::string &key,
                                       Problems &problems, std::int64_t low, std::int64_t high) {
  // value<std::int64_t>() would also convert a float such as 5.0, so is_integer() decides first;
  // both bounds are included.
  if (node.is_integer() && *node.value<std::int64_t>() >= low &&
      *node.value<std::int64_t>() <= high)
    return *node.value<std::int64_t>();
  problems.add(
      node.source(), key,
      "needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
          ", not " +
          (node.is_integer() ? std::to_string(*node.value<std::int64_t>()) : type_name(node)));
  return std::nullopt;
}

}  // namespace mirvo::service
