#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvo::soak {

struct Options {
  std::uint64_t blocks = 1000000;  // at least this many blocks must arrive
  std::uint64_t sessions_per_kind = 40;
  std::uint64_t seed = 1;
  std::string json_path;  // empty: no JSON report
};

struct ParseResult {
  std::optional<Options> options;  // nullopt: exit with `status`
  int status = 0;
};

ParseResult parse_options(int argc, char **argv);

}  // namespace mirvo::soak
