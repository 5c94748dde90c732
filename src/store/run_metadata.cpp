#include "run_metadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json_text.h"

namespace mirvo::store {

namespace {
// The attributes the store writes into /entry itself; "title" is the
// operator's to replace.
constexpr std::string_view kStoreFields[] = {"NX_class",   "default",    "run_number", "start_time",
                                             "end_time",   "end_reason", "address",    "lost",
                                             "duplicated", "reordered",  "corrupt",    "error"};

// Fields of NXentry that NeXus keeps as texts: a number for them is a mistake.
constexpr std::string_view kTextFields[] = {"title", "experiment_identifier"};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string number_json(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  std::string json(text, error == std::errc() ? end : text);
  if (json.find_first_of(".e") == std::string::npos) json += ".0";
  return json;
}

void append_utf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads the flat JSON object metadata_json writes; any step that fails
// leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<RunMetadata> object() {
    RunMetadata metadata;
    if (!eat('{')) return std::nullopt;
    if (!eat('}')) {
      do {
        std::optional<std::string> key = string();
        if (!key || !eat(':')) return std::nullopt;
        std::optional<MetadataValue> found = value();
        if (!found || !metadata.emplace(std::move(*key), std::move(*found)).second)
          return std::nullopt;
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    }
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return metadata;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
      ++at_;
  }
  bool eat(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  std::optional<uint32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    uint32_t code = 0;
    const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
    if (error != std::errc() || end != text_.data() + at_ + 4) return std::nullopt;
    at_ += 4;
    return code;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<uint32_t> code = hex4();
          if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return std::nullopt;
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (text_.substr(at_, 2) != "\\u") return std::nullopt;
            at_ += 2;
            const std::optional<uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *code);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<MetadataValue> value() {
    skip_space();
    if (at_ < text_.size() && text_[at_] == '"') {
      std::optional<std::string> text = string();
      if (!text) return std::nullopt;
      return MetadataValue(std::move(*text));
    }
    const std::size_t begin = at_;
    while (at_ < text_.size() && (digit(text_[at_]) || text_[at_] == '-' || text_[at_] == '+' ||
                                  text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      ++at_;
    const std::string_view number = text_.substr(begin, at_ - begin);
    if (number.empty()) return std::nullopt;
    const char *first = number.data(), *last = number.data() + number.size();
    if (number.find_first_of(".eE") == std::string_view::npos) {
      int64_t whole = 0;
      const auto [end, error] = std::from_chars(first, last, whole);
      if (error != std::errc() || end != last) return std::nullopt;
      return MetadataValue(whole);
    }
    double real = 0;
    const auto [end, error] = std::from_chars(first, last, real);
    if (error != std::errc() || end != last) return std::nullopt;
    return MetadataValue(real);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};
}  // namespace

std::string metadata_key_problem(std::string_view key) {
  if (key.empty() || key.size() > kMaxMetadataKeyBytes || !letter(key.front()) ||
      !std::all_of(key.begin(), key.end(),
                   [](char c) { return letter(c) || digit(c) || c == '_'; }))
    return "needs a name of 1 to " + std::to_string(kMaxMetadataKeyBytes) +
           " letters, digits and '_' that begins with a letter";
  if (std::find(std::begin(kStoreFields), std::end(kStoreFields), key) != std::end(kStoreFields))
    return "is a field mirvod writes itself in a run's /entry; choose another name";
  return {};
}

std::string metadata_value_problem(std::string_view key, const MetadataValue &value) {
  if (const auto *text = std::get_if<std::string>(&value)) {
    if (text->size() > kMaxMetadataTextBytes)
      return "needs a text of at most " + std::to_string(kMaxMetadataTextBytes) + " bytes, not " +
             std::to_string(text->size());
    for (const char c : *text)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
        return "needs a text without control characters (tab and newline aside)";
    return {};
  }
  if (std::find(std::begin(kTextFields), std::end(kTextFields), key) != std::end(kTextFields))
    return "needs a text (NeXus keeps it as one), such as \"" +
           (std::holds_alternative<int64_t>(value) ? std::to_string(std::get<int64_t>(value))
                                                   : number_json(std::get<double>(value))) +
           "\"";
  if (const auto *real = std::get_if<double>(&value); real && !std::isfinite(*real))
    return "needs a finite number";
  return {};
}

std::string metadata_problem(const RunMetadata &metadata) {
  if (metadata.size() > kMaxMetadataEntries)
    return "metadata: needs at most " + std::to_string(kMaxMetadataEntries) + " keys, not " +
           std::to_string(metadata.size());
  for (const auto &[key, value] : metadata) {
    std::string problem = metadata_key_problem(key);
    if (problem.empty()) problem = metadata_value_problem(key, value);
    if (!problem.empty()) return "metadata " + json_string(key) + ": " + problem;
  }
  return {};
}

std::string metadata_value_json(const MetadataValue &value) {
  if (const auto *text = std::get_if<std::string>(&value)) return json_string(*text);
  if (const auto *whole = std::get_if<int64_t>(&value)) return std::to_string(*whole);
  return number_json(std::get<double>(value));
}

std::string metadata_json(const RunMetadata &metadata) {
  std::string json = "{";
  for (const auto &[key, value] : metadata) {
    if (json.size() > 1) json += ", ";
    json += json_string(key) + ": " + metadata_value_json(value);
  }
  return json + "}";
}

std::optional<RunMetadata> metadata_from_json(std::string_view json) {
  return Reader(json).object();
}

}  // namespace mirvo::store
