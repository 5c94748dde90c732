#pragma once

#include <string>

namespace mirvo::test {

// The body of GET `path` from the service's HTTP endpoint on its default
// address (127.0.0.1:9464 in the test's namespace); empty when it does not
// answer 200.
std::string http_get(const std::string &path);

}  // namespace mirvo::test
