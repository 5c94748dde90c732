#pragma once

#include <string>
#include <string_view>

#include "service_snapshot.h"

namespace mirvo::web {

// The snapshot as the JSON document of /status.json.
std::string status_json(const ServiceSnapshot &snapshot);

// `text` as a JSON string, quotes included; bytes that are not UTF-8 become
// U+FFFD, so that a peer's text never breaks the document.
std::string json_string(std::string_view text);

}  // namespace mirvo::web
