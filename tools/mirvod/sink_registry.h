#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config_values.h"
#include "sink_config.h"

namespace mirvo::service {

// Whether `key` of the file's top level is a sink's table.
bool is_sink_table(std::string_view key);

// Every sink table of `root`, in the registry's order; each mistake goes to
// `problems`, the line of each key to `lines`.
void read_sinks(const toml::table &root, SinkConfigs &sinks, Lines &lines, Problems &problems);

// What a reload from `running` to `fresh` changes in the sinks: "[nats]" for
// a table added or removed, else each changed key ("nats.servers").
std::vector<std::string> changed_sink_keys(const SinkConfigs &running, const SinkConfigs &fresh);

}  // namespace mirvo::service
