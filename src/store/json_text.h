#pragma once

#include <string>
#include <string_view>

namespace mirvo::store {

// bytes as a JSON string literal, quotes included. Always valid JSON and
// UTF-8: control bytes are escaped, a byte that is not part of valid UTF-8
// becomes U+FFFD (hex_text keeps the exact bytes).
std::string json_string(std::string_view bytes);

// "6461712d31": every byte as two lower-case hex digits.
std::string hex_text(std::string_view bytes);

}  // namespace mirvo::store
