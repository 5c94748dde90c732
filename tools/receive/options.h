#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "listen_address.h"

namespace mirvo::receive {

struct Options {
  std::vector<std::string> hosts;  // at least one after parsing
  std::uint64_t blocks = 0;        // 0: until the producer ends the session
  double seconds = 0;              // 0: no time limit
  std::optional<std::string> out;  // "-" is standard output; see output_path
  bool exit = false;
  bool address = true;
  bool verify = false;
  bool quiet = false;
  double timeout = 30;                     // deadline of each step of a session
  double wait = 0;                         // how long refused connections are retried
  std::optional<web::ListenAddress> http;  // the status page and metrics while it runs
};

struct ParseResult {
  std::optional<Options> options;  // nullopt: exit with `status`
  int status = 0;                  // 0 after --help, 2 after a usage error
};

ParseResult parse_options(int argc, char **argv);

// In an --out pattern, kHostField stands for the producer's host as given
// and "%%" for a "%"; any other text is taken as it is.
inline constexpr const char *kHostField = "%h";
std::string output_path(const std::string &pattern, const std::string &host);

}  // namespace mirvo::receive
