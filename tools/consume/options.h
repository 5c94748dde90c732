#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirvo::consume {

struct Options {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string stream = "MIRVO";
  std::string durable;  // required
  std::optional<std::string> producer;
  bool from_start = false;
  bool verify = false;
  std::optional<std::string> out;  // a pattern with %p and %r
  double idle = 0;                 // 0: until stopped
  double ack_wait = 5;             // a new durable's redelivery time
  bool ack_wait_given = false;
  bool quiet = false;
};

struct ParseResult {
  std::optional<Options> options;  // nullopt: exit with `status`
  int status = 0;                  // 0 after --help, 2 after a usage error
};

ParseResult parse_options(int argc, char **argv);

// In an --out pattern "%p" stands for the producer, "%r" for the run number
// and "%%" for a "%".
std::string output_path(const std::string &pattern, const std::string &producer,
                        unsigned long long run);

}  // namespace mirvo::consume
