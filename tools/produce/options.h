#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvo::produce {

struct Options {
  std::string address;            // empty: the host name
  std::uint64_t blocks = 100000;  // 0: until the server ends the session
  double rate = 0;                // blocks per second, 0: as fast as possible
  bool overlap = false;
  bool verbose = false;
  std::optional<int> tcpwind;
  double wait = 300;  // seconds to wait for a server session
};

struct ParseResult {
  std::optional<Options> options;  // nullopt: exit with `status`
  int status = 0;                  // 0 after --help, 2 after a usage error
};

ParseResult parse_options(int argc, char **argv);

}  // namespace mirvo::produce
