#pragma once

#include <string_view>

namespace mirvo::web {

// The status page: one HTML document with its style and script inline, so
// that it needs nothing from outside the service.
std::string_view status_page_html();

}  // namespace mirvo::web
