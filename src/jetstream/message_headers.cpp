#include "message_headers.h"

#include <charconv>

namespace mirvo::jetstream {

std::string subject_of(std::string_view producer) {
  return std::string(kSubjectPrefix) + std::string(producer);
}

std::optional<std::string> producer_of(std::string_view subject) {
  if (!subject.starts_with(kSubjectPrefix) || subject.size() == kSubjectPrefix.size())
    return std::nullopt;
  return std::string(subject.substr(kSubjectPrefix.size()));
}

std::string block_id(std::string_view producer, uint64_t run, uint64_t index) {
  return std::string(producer) + "." + std::to_string(run) + "." + std::to_string(index);
}

std::string start_id(std::string_view producer, uint64_t run) {
  return std::string(producer) + "." + std::to_string(run) + ".start";
}

std::string end_id(std::string_view producer, uint64_t run) {
  return std::string(producer) + "." + std::to_string(run) + ".end";
}

std::optional<uint64_t> parse_number(std::string_view text) {
  uint64_t value = 0;
  const char *end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace mirvo::jetstream
