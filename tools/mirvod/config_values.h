#pragma once

// The reading of single values of the configuration file, shared by the
// service's own keys and each sink's table.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvo::service {

// The line of each key the file sets ("data_dir", "nats.servers").
using Lines = std::map<std::string, std::uint32_t, std::less<>>;

// Collects the mistakes of one file, each on its own line.
class Problems {
 public:
  explicit Problems(std::string source) : source_(std::move(source)) {}
  void add(const toml::source_region &where, const std::string &key, const std::string &what) {
    add_line(where.begin.line, key + ": " + what);
  }
  void add_line(std::uint32_t line, const std::string &text) {
    errors_.emplace_back(line, source_ + ":" + std::to_string(line) + ": " + text);
  }
  // In the order of the file's lines.
  std::vector<std::string> take();
  bool empty() const { return errors_.empty(); }

 private:
  std::string source_;
  std::vector<std::pair<std::uint32_t, std::string>> errors_;
};

// "a string", "an integer", ...: what a value is, for a mistake's text.
std::string type_name(const toml::node &node);

// "4GiB", "512 MiB", "1000000": a number of bytes.
std::optional<std::uint64_t> parse_size(std::string_view text);

// "1099511627776 bytes (1 TiB)"
std::string size_text(std::uint64_t bytes);

// A host name or a dotted address, as far as its letters go.
bool valid_host(std::string_view host);

// A string value that `valid` accepts; otherwise "needs <what>, not ...".
std::optional<std::string> checked_text(const toml::node &node, const std::string &key,
                                        Problems &problems, bool (*valid)(std::string_view),
                                        const std::string &what);

// An integer between `low` and `high`, or a problem with its line.
std::optional<std::int64_t> integer_in(const toml::node &node, const std::string &key,
                                       Problems &problems, std::int64_t low, std::int64_t high);

// A string value from a fixed list of words.
template <class T>
std::optional<T> one_of(const toml::node &node, const std::string &key, Problems &problems,
                        std::initializer_list<std::pair<std::string_view, T>> words) {
  std::string allowed;
  for (const auto &[word, value] : words) {
    allowed += allowed.empty() ? "\"" : ", \"";
    allowed += word;
    allowed += '"';
  }
  const auto text = node.value<std::string>();
  if (!node.is_string()) {
    problems.add(node.source(), key, "needs one of " + allowed + ", not " + type_name(node));
    return std::nullopt;
  }
  for (const auto &[word, value] : words)
    if (*text == word) return value;
  problems.add(node.source(), key, "needs one of " + allowed + ", not \"" + *text + "\"");
  return std::nullopt;
}

}  // namespace mirvo::service
