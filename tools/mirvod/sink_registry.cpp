// Every kind of sink mirvod knows: a new sink is one row here, its table's
// reader and its Sink beside it.
#include "sink_registry.h"

#include <algorithm>

#include "nats_config.h"

namespace mirvo::service {
namespace {

struct SinkKind {
  const char *table;
  std::shared_ptr<const SinkConfig> (*read)(const toml::table &table, Lines &lines,
                                            Problems &problems);
  const char *missing;  // why this build has no such sink; nullptr where it has
};

const SinkKind kSinks[] = {
#ifdef MIRVO_WITH_NATS
    {"nats", read_nats_config, nullptr},
#else
    {"nats", nullptr,
     "this mirvod was built without libnats: no JetStream sink (rebuild after "
     "scripts/install-deps nats)"},
#endif
};

const SinkConfig *find(const SinkConfigs &sinks, std::string_view table) {
  for (const auto &sink : sinks)
    if (sink->table() == table) return sink.get();
  return nullptr;
}

}  // namespace

bool is_sink_table(std::string_view key) {
  return std::any_of(std::begin(kSinks), std::end(kSinks),
                     [key](const SinkKind &kind) { return key == kind.table; });
}

void read_sinks(const toml::table &root, SinkConfigs &sinks, Lines &lines, Problems &problems) {
  for (const SinkKind &kind : kSinks) {
    const toml::node *node = root.get(kind.table);
    if (node == nullptr) continue;
    const toml::table *table = node->as_table();
    const std::string name = kind.table;
    if (table == nullptr) {
      problems.add(node->source(), name, "needs a [" + name + "] table, not " + type_name(*node));
    } else if (kind.read == nullptr) {
      problems.add(node->source(), name, kind.missing);
    } else {
      sinks.push_back(kind.read(*table, lines, problems));
    }
  }
}

std::vector<std::string> changed_sink_keys(const SinkConfigs &running, const SinkConfigs &fresh) {
  std::vector<std::string> keys;
  for (const SinkKind &kind : kSinks) {
    const SinkConfig *before = find(running, kind.table), *after = find(fresh, kind.table);
    if ((before == nullptr) != (after == nullptr)) {
      keys.push_back(std::string("[") + kind.table + "]");
    } else if (before != nullptr) {
      for (std::string &key : before->changed_keys(*after)) keys.push_back(std::move(key));
    }
  }
  return keys;
}

}  // namespace mirvo::service
