#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace mirvo::service {

// What --check-config finds beyond the file's text, each line
// "<file>:<line>: <key>: <what>, <next step>".
struct EnvironmentFindings {
  std::vector<std::string> mistakes;  // the file would be refused (exit 2)
  std::vector<std::string> blockers;  // the service could not start here (exit 1)
  std::vector<std::string> warnings;  // may pass by run time (a name DNS learns later)
};

// Whether the user running the check could create or write data_dir,
// whether the producers' hosts resolve and, with `connect`, whether the
// peers the sinks name (the servers of [nats]) answer. Every wait is
// bounded (a few seconds).
EnvironmentFindings check_environment(const ServiceConfig &config, const std::string &source,
                                      bool connect);

// "<source>:<line>: <key>: " where the file sets the key, else "<source>: <key>: ".
std::string where_set(const ServiceConfig &config, const std::string &source,
                      const std::string &key);

}  // namespace mirvo::service
