#include "status_json.h"

#include <charconv>
#include <cstdio>

namespace mirvo::web {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t code = 0, least = 0;
  // 0xC0 and 0xC1 could start nothing but overlong forms of ASCII, and leads above 0xF4 would pass
  // U+10FFFF. They end in the last branch, together with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so that a sequence cut off by the end of the text is refused without
  // reading past it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  // `least` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives
  // 0x110000, too large, and ED A0 80 gives the surrogate 0xD800.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// 1500000000 becomes "1.500". The double rounds a present-day time by less than a microsecond,
// which three decimals do not show.
std::string seconds(std::int64_t ns) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, static_cast<double>(ns) / 1e9,
                                    std::chars_format::fixed, 3);
  return std::string(text, result.ptr);
}

std::string number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t length = utf8_length(text, i)) {
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      // Just one byte is replaced, so a good character after a broken sequence survives: E2 82 41
      // becomes two U+FFFD and an "A".
      out += "\\ufffd";
    }
    ++i;
  }
  return out + "\"";
}

std::string status_json(const ServiceSnapshot &snapshot) {
  std::string out = "{\"service\":" + json_string(snapshot.service) +
                    ",\"time\":" + seconds(snapshot.taken_ns) + ",\"producers\":[";
  bool first = true;
  for (const ProducerSnapshot &p : snapshot.producers) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_string(p.name) + ",\"host\":" + json_string(p.host) +
           ",\"state\":" + json_string(p.state) + ",\"up\":" + (p.up ? "true" : "false") +
           ",\"state_since\":" + seconds(p.state_since_ns) + ",\"run\":" + std::to_string(p.run) +
           ",\"run_blocks\":" + std::to_string(p.run_blocks) +
           ",\"blocks\":" + std::to_string(p.blocks) + ",\"bytes\":" + std::to_string(p.bytes) +
           ",\"runs\":{";
    bool first_reason = true;
    for (const auto &[reason, count] : p.runs_by_end_reason) {
      if (!first_reason) out += ',';
      first_reason = false;
      out += json_string(reason) + ":" + std::to_string(count);
    }
    out += "},\"last_block\":" + (p.last_block_ns ? seconds(p.last_block_ns) : "null") +
           ",\"verify_errors\":";
    if (const auto &e = p.verify_errors)
      out += "{\"lost\":" + std::to_string(e->lost) +
             ",\"duplicated\":" + std::to_string(e->duplicated) +
             ",\"reordered\":" + std::to_string(e->reordered) +
             ",\"corrupt\":" + std::to_string(e->corrupt) + "}";
    else
      out += "null";
    out += ",\"storage_errors\":" + std::to_string(p.storage_errors) +
           ",\"backpressure_seconds\":" + number(p.backpressure_seconds) +
           ",\"last_error\":" + json_string(p.last_error) +
           ",\"last_error_at\":" + (p.last_error_ns ? seconds(p.last_error_ns) : "null");
    if (const auto &c = p.publish)
      out += ",\"publish\":{\"published\":" + std::to_string(c->published) +
             ",\"acknowledged\":" + std::to_string(c->acknowledged) +
             ",\"republished\":" + std::to_string(c->republished) +
             ",\"pending\":" + std::to_string(c->pending) +
             ",\"refused\":" + std::to_string(c->refused) + "}";
    if (const auto &l = p.lease)
      out += std::string(",\"lease\":{\"held\":") + (l->held ? "true" : "false") +
             ",\"holder\":" + json_string(l->holder) + ",\"since\":" + seconds(l->since_ns) + "}";
    out += ",\"run_started\":" + (p.run_started_ns ? seconds(p.run_started_ns) : "null") + "}";
  }
  out += "],\"disk\":[";
  for (std::size_t i = 0; i < snapshot.disks.size(); ++i) {
    const DiskSnapshot &d = snapshot.disks[i];
    out += std::string(i ? "," : "") + "{\"path\":" + json_string(d.path) +
           ",\"free_bytes\":" + std::to_string(d.free_bytes) +
           ",\"total_bytes\":" + std::to_string(d.total_bytes) +
           ",\"seconds_to_full\":" + (d.seconds_to_full ? number(*d.seconds_to_full) : "null") +
           "}";
  }
  out += "]";
  if (!snapshot.stream_connection.empty())
    out += ",\"stream\":{\"connection\":" + json_string(snapshot.stream_connection) +
           ",\"name\":" + json_string(snapshot.stream) +
           ",\"discarded\":" + std::to_string(snapshot.stream_discarded) + "}";
  return out + "}\n";
}

}  // namespace mirvo::web
