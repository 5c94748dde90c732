#pragma once

#include <optional>
#include <string>

namespace mirvo::service {

enum class Mode { serve, check_config, runs, status };

struct Options {
  Mode mode = Mode::serve;
  std::string config;                   // the configuration file
  std::optional<std::string> data_dir;  // --runs and --status without reading the configuration
  std::string producer;                 // --runs --producer
  bool connect = false;                 // --check-config --connect: try the [nats] servers
};

struct ParseResult {
  std::optional<Options> options;  // nullopt: exit with `status`
  int status = 0;
};

ParseResult parse_options(int argc, char **argv);

}  // namespace mirvo::service
