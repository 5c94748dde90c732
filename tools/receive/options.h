#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvo::receive {

struct Options {
  std::string host = "127.0.0.1";
  std::uint64_t blocks = 0;        // 0: until the producer ends the session
  double seconds = 0;              // 0: no time limit
  std::optional<std::string> out;  // "-" is standard output
  bool exit = false;
  bool address = true;
  bool verify = false;
  bool quiet = false;
  double timeout = 30;  // longest silence of the producer
  double wait = 0;      // how long refused connections are retried
};

struct ParseResult {
  std::optional<Options> options;  // nullopt: exit with `status`
  int status = 0;                  // 0 after --help, 2 after a usage error
};

ParseResult parse_options(int argc, char **argv);

}  // namespace mirvo::receive
