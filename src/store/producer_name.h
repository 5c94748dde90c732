#pragma once

#include <string_view>

namespace mirvo::store {

// A producer's name is a path component: [A-Za-z0-9_.-]+, not "." or "..",
// at most 255 bytes, and none of the entries the service keeps in data_dir.
bool is_valid_producer_name(std::string_view name);

}  // namespace mirvo::store
