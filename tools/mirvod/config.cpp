#include "config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config_values.h"
#include "data_dir_names.h"
#include "run_metadata.h"
#include "sink_registry.h"
#include "wire_protocol.h"

namespace mirvo::service {
namespace {

constexpr std::uint64_t kPayloadBytes = wire::kPayloadSize;

void read_storage(const toml::table &root, store::StoreSettings &storage, Lines &lines,
                  Problems &problems) {
  for (const auto &[name, node] : root) {
    const std::string key(name.str());
    if (key == "producer" || key == "http" || key == "metadata" || is_sink_table(key)) continue;
    if (key == "data_dir") {
      const auto text = node.value<std::string>();
      if (!node.is_string() || text->empty())
        problems.add(node.source(), key, "needs the path of a directory");
      else if (text->front() != '/')
        problems.add(node.source(), key, "needs an absolute path, not \"" + *text + "\"");
      else
        storage.data_dir = *text;
      lines["data_dir"] = node.source().begin.line;
    } else if (key == "format") {
      if (const auto format = one_of<store::Format>(
              node, key, problems, {{"raw", store::Format::raw}, {"hdf5", store::Format::hdf5}}))
        storage.format = *format;
    } else if (key == "rotate_bytes") {
      std::optional<std::uint64_t> bytes;
      if (node.is_integer() && *node.value<std::int64_t>() > 0)
        bytes = static_cast<std::uint64_t>(*node.value<std::int64_t>());
      else if (node.is_string())
        bytes = parse_size(*node.value<std::string>());
      if (!bytes || *bytes < kPayloadBytes)
        problems.add(node.source(), key,
                     "needs a size of at least one block (16372 bytes), such as \"4GiB\"");
      else
        storage.rotate_bytes = *bytes;
    } else if (key == "sync") {
      if (const auto sync = one_of<store::SyncPolicy>(node, key, problems,
                                                      {{"block", store::SyncPolicy::block},
                                                       {"interval", store::SyncPolicy::interval},
                                                       {"none", store::SyncPolicy::none}}))
        storage.sync = *sync;
    } else {
      problems.add(name.source(), key, "unknown key");
    }
  }
  // An HDF5 run is one file; a limit it would not keep is a mistake, not a default.
  const toml::node *rotate = root.get("rotate_bytes");
  if (storage.format == store::Format::hdf5 && rotate != nullptr)
    problems.add(rotate->source(), "rotate_bytes",
                 "applies to raw runs only: with format = \"hdf5\" a run is one file, run-N.h5 "
                 "(remove the key, or use format = \"raw\")");
}

// "ADDRESS:PORT" for the HTTP endpoint, "" for none.
void read_http(const toml::table &root, ServiceConfig &config, Problems &problems) {
  config.http = web::parse_listen_address(kDefaultHttp).value();
  const toml::node *node = root.get("http");
  if (node == nullptr) return;
  const auto text = node->value<std::string>();
  if (!node->is_string()) {
    problems.add(node->source(), "http",
                 "needs \"ADDRESS:PORT\" such as \"127.0.0.1:9464\", or \"\" for no HTTP "
                 "endpoint, not " +
                     type_name(*node));
    return;
  }
  if (text->empty()) {
    config.http.reset();
    return;
  }
  auto address = web::parse_listen_address(*text);
  if (!address) {
    config.http.reset();
    problems.add(node->source(), "http", address.error() + " (\"\" for no HTTP endpoint)");
    return;
  }
  config.http = std::move(address).value();
}

// A table of strings and numbers by name, the operator's fields of a run;
// `where` is its place ("metadata", "producer[2].metadata").
std::optional<store::RunMetadata> read_metadata(const toml::node &node, const std::string &where,
                                                Problems &problems) {
  const toml::table *table = node.as_table();
  if (table == nullptr) {
    problems.add(node.source(), where,
                 "needs a table of strings and numbers, not " + type_name(node));
    return std::nullopt;
  }
  store::RunMetadata metadata;
  bool ok = true;
  for (const auto &[name, value] : *table) {
    const std::string field(name.str());
    const std::string key = where + "." + field;
    std::optional<store::MetadataValue> read;
    if (value.is_string())
      read = *value.value<std::string>();
    else if (value.is_integer())
      read = *value.value<std::int64_t>();
    else if (value.is_floating_point())
      read = *value.value<double>();
    std::string problem = store::metadata_key_problem(field);
    if (!problem.empty()) {
      problems.add(name.source(), key, problem);
    } else if (!read) {
      problems.add(value.source(), key, "needs a string or a number, not " + type_name(value));
    } else if (problem = store::metadata_value_problem(field, *read); !problem.empty()) {
      problems.add(value.source(), key, problem);
    } else {
      metadata.emplace(field, std::move(*read));
      continue;
    }
    ok = false;
  }
  if (metadata.size() > store::kMaxMetadataEntries) {
    problems.add(table->source(), where,
                 "needs at most " + std::to_string(store::kMaxMetadataEntries) + " keys, not " +
                     std::to_string(metadata.size()));
    ok = false;
  }
  if (!ok) return std::nullopt;
  return metadata;
}

// The service's [metadata] under each producer's own: a producer's key
// replaces the service's.
void merge_metadata(const toml::table &root, ServiceConfig &config, Problems &problems) {
  if (const toml::node *node = root.get("metadata"))
    if (auto metadata = read_metadata(*node, "metadata", problems))
      config.metadata = std::move(*metadata);
  const toml::array *tables = root.get("producer") ? root.get("producer")->as_array() : nullptr;
  for (ProducerConfig &producer : config.producers) {
    for (const auto &[key, value] : config.metadata) producer.metadata.try_emplace(key, value);
    if (producer.metadata.size() <= store::kMaxMetadataEntries || tables == nullptr) continue;
    for (std::size_t i = 0; i < tables->size(); ++i) {
      const toml::table *table = (*tables)[i].as_table();
      if (table == nullptr || table->get("name") == nullptr ||
          table->get("name")->value<std::string>() != producer.name)
        continue;
      const toml::node *own = table->get("metadata");
      problems.add((own ? *own : *table).source(),
                   "producer[" + std::to_string(i + 1) + "].metadata",
                   "with the service's [metadata], needs at most " +
                       std::to_string(store::kMaxMetadataEntries) + " keys, not " +
                       std::to_string(producer.metadata.size()));
    }
  }
}

// title = "Night run", temperature_k = 4.2
std::string metadata_text(const store::RunMetadata &metadata) {
  std::string text;
  for (const auto &[key, value] : metadata)
    text += (text.empty() ? "" : ", ") + key + " = " + store::metadata_value_json(value);
  return text;
}

std::optional<ProducerConfig> read_producer(const toml::table &table, const std::string &where,
                                            Problems &problems) {
  ProducerConfig producer;
  bool named = false, hosted = false, ok = true;
  for (const auto &[name, node] : table) {
    const std::string key = where + "." + std::string(name.str());
    const std::string_view field = name.str();
    if (field == "name") {
      const auto text = checked_text(node, key, problems, valid_producer_name,
                                     "1 to 64 letters, digits, '_', '.' and '-' (not \".\" or "
                                     "\"..\")");
      if (text && store::is_reserved_name(*text)) {
        problems.add(node.source(), key,
                     "\"" + *text +
                         "\" is a file mirvod keeps in data_dir itself; choose another name");
        ok = false;
      } else if (text) {
        producer.name = *text;
      } else {
        ok = false;
      }
      named = true;
    } else if (field == "host") {
      const auto text =
          checked_text(node, key, problems, valid_host, "a host name or an IPv4 address");
      if (text)
        producer.host = *text;
      else
        ok = false;
      hosted = true;
    } else if (field == "verify") {
      const auto verify =
          one_of<Verify>(node, key, problems, {{"none", Verify::none}, {"stamps", Verify::stamps}});
      if (verify)
        producer.verify = *verify;
      else
        ok = false;
    } else if (field == "metadata") {
      if (auto metadata = read_metadata(node, key, problems))
        producer.metadata = std::move(*metadata);
      else
        ok = false;
    } else if (field == "timeout") {
      const auto seconds = node.value<double>();
      if (!(node.is_integer() || node.is_floating_point()) || !std::isfinite(*seconds) ||
          *seconds <= 0 || *seconds > kMaxTimeout) {
        problems.add(node.source(), key, "needs a number of seconds above 0, at most 86400");
        ok = false;
      } else {
        producer.timeout = *seconds;
      }
    } else {
      problems.add(name.source(), key, "unknown key");
      ok = false;
    }
  }
  if (!named) problems.add(table.source(), where + ".name", "missing");
  if (!hosted) problems.add(table.source(), where + ".host", "missing");
  if (!ok || !named || !hosted) return std::nullopt;
  return producer;
}

void read_producers(const toml::table &root, std::vector<ProducerConfig> &producers, Lines &lines,
                    Problems &problems) {
  const toml::node *node = root.get("producer");
  if (node == nullptr) return;
  const toml::array *array = node->as_array();
  if (array == nullptr) {
    problems.add(node->source(), "producer", "needs [[producer]] tables, not " + type_name(*node));
    return;
  }
  std::set<std::string, std::less<>> names;
  // The ports are fixed, so a host is one producer: host_key -> its first name and line.
  std::map<std::string, std::pair<std::string, std::uint32_t>, std::less<>> hosts;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const std::string where = "producer[" + std::to_string(i + 1) + "]";
    const toml::table *table = (*array)[i].as_table();
    if (table == nullptr) {
      problems.add((*array)[i].source(), where, "needs a table, not " + type_name((*array)[i]));
      continue;
    }
    auto producer = read_producer(*table, where, problems);
    if (!producer) continue;
    if (!names.insert(producer->name).second) {
      problems.add(table->get("name")->source(), where + ".name",
                   "\"" + producer->name + "\" is already the name of another producer");
      continue;
    }
    const toml::source_region &host = table->get("host")->source();
    const auto [first, added] =
        hosts.try_emplace(host_key(producer->host), producer->name, host.begin.line);
    if (!added) {
      problems.add(host, where + ".host",
                   "\"" + producer->host + "\" is the host of producer \"" + first->second.first +
                       "\" (line " + std::to_string(first->second.second) +
                       ") too; one host is one producer (ports 3000 and 3001 are fixed)");
      continue;
    }
    lines[where + ".host"] = host.begin.line;
    producers.push_back(std::move(*producer));
  }
}

const char *format_text(store::Format format) {
  return format == store::Format::hdf5 ? "hdf5" : "raw";
}

const char *sync_text(store::SyncPolicy sync) {
  switch (sync) {
    case store::SyncPolicy::block: return "block";
    case store::SyncPolicy::interval: return "interval";
    case store::SyncPolicy::none: return "none";
  }
  return "?";
}

}  // namespace

bool valid_producer_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string host_key(std::string_view host) {
  // A number as the resolver reads it (inet_aton: 192.0.2.011 is 192.0.2.9);
  // names are not looked up, so that a check gives the same answer every day.
  in_addr address{};
  if (::inet_aton(std::string(host).c_str(), &address) != 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) return text;
  }
  std::string key(host);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

ConfigResult parse_config(std::string_view text, const std::string &source_name) {
  ConfigResult result;
  Problems problems(source_name);
  toml::parse_result parsed = toml::parse(text, source_name);
  if (!parsed) {
    const toml::parse_error &error = parsed.error();
    problems.add_line(error.source().begin.line, std::string(error.description()));
    result.errors = problems.take();
    return result;
  }
  ServiceConfig config;
  config.storage.data_dir = kDefaultDataDir;
  read_storage(parsed.table(), config.storage, config.lines, problems);
  read_http(parsed.table(), config, problems);
  read_sinks(parsed.table(), config.sinks, config.lines, problems);
  read_producers(parsed.table(), config.producers, config.lines, problems);
  merge_metadata(parsed.table(), config, problems);
  if (!problems.empty()) {
    result.errors = problems.take();
    return result;
  }
  result.config = std::move(config);
  return result;
}

ConfigResult load_config(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    ConfigResult result;
    const int error = errno;
    result.errors.push_back(path.string() +
                            ": cannot read the configuration: " + std::strerror(error) +
                            (error == ENOENT ? std::string(": copy ") + kExampleConfigPath +
                                                   " there and set its producers, or give "
                                                   "--config FILE"
                                             : std::string()));
    return result;
  }
  return parse_config(text.str(), path.string());
}

std::string describe(const ServiceConfig &config) {
  std::ostringstream out;
  out << "data_dir      " << config.storage.data_dir.string() << "\n"
      << "format        " << format_text(config.storage.format) << "\n"
      << "rotate_bytes  " << size_text(config.storage.rotate_bytes) << "\n"
      << "sync          " << sync_text(config.storage.sync) << "\n"
      << "http          "
      << (config.http ? "http://" + config.http->text() + "/ (status page, /metrics, /status.json)"
                      : std::string("off"))
      << "\n";
  for (const auto &sink : config.sinks) out << sink->describe();
  out << config.producers.size() << (config.producers.size() == 1 ? " producer" : " producers")
      << (config.producers.empty() ? "\n" : ":\n");
  for (const ProducerConfig &producer : config.producers) {
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%g", producer.timeout);
    out << "  " << producer.name << ": host " << producer.host << ", verify "
        << (producer.verify == Verify::stamps ? "stamps" : "none") << ", timeout " << timeout
        << " s\n";
    if (!producer.metadata.empty())
      out << "    metadata: " << metadata_text(producer.metadata) << "\n";
  }
  return out.str();
}

}  // namespace mirvo::service
