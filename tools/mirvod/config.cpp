#include "config.h"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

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

#include "data_dir_names.h"
#include "run_metadata.h"
#include "wire_protocol.h"

namespace mirvo::service {
namespace {

constexpr std::uint64_t kPayloadBytes = wire::kPayloadSize;

using Lines = std::map<std::string, std::uint32_t, std::less<>>;

// Collects the mistakes of one file, each on its own line.
class Problems {
 public:
  explicit Problems(std::string source) : source_(std::move(source)) {}
  void add(const toml::source_region &where, const std::string &key, const std::string &what) {
    add_line(where.begin.line, key + ": " + what);
  }
  void add_line(std::uint32_t line, const std::string &text) {
    errors_.emplace_back(line, source_ + ":" + std::to_string(line) + ": " + text);
  }
  // In the order of the file's lines.
  std::vector<std::string> take() {
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (auto &[line, text] : errors_) lines.push_back(std::move(text));
    return lines;
  }
  bool empty() const { return errors_.empty(); }

 private:
  std::string source_;
  std::vector<std::pair<std::uint32_t, std::string>> errors_;
};

std::string type_name(const toml::node &node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

// "4GiB", "512 MiB", "1000000": a number of bytes.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 19) return std::nullopt;
  const std::uint64_t number = std::stoull(std::string(text.substr(0, digits)));
  std::string_view unit = text.substr(digits);
  if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  static const std::pair<std::string_view, std::uint64_t> kUnits[] = {{"", 1},
                                                                      {"B", 1},
                                                                      {"KiB", 1ull << 10},
                                                                      {"MiB", 1ull << 20},
                                                                      {"GiB", 1ull << 30},
                                                                      {"TiB", 1ull << 40},
                                                                      {"kB", 1000},
                                                                      {"KB", 1000},
                                                                      {"MB", 1000000},
                                                                      {"GB", 1000000000},
                                                                      {"TB", 1000000000000}};
  for (const auto &[name, scale] : kUnits) {
    if (unit != name) continue;
    if (number > UINT64_MAX / scale) return std::nullopt;
    return number * scale;
  }
  return std::nullopt;
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A string value from a fixed list of words.
template <class T>
std::optional<T> one_of(const toml::node &node, const std::string &key, Problems &problems,
                        std::initializer_list<std::pair<std::string_view, T>> words) {
  std::string allowed;
  for (const auto &[word, value] : words) {
    allowed += allowed.empty() ? "\"" : ", \"";
    allowed += word;
    allowed += '"';
  }
  const auto text = node.value<std::string>();
  if (!node.is_string()) {
    problems.add(node.source(), key, "needs one of " + allowed + ", not " + type_name(node));
    return std::nullopt;
  }
  for (const auto &[word, value] : words)
    if (*text == word) return value;
  problems.add(node.source(), key, "needs one of " + allowed + ", not \"" + *text + "\"");
  return std::nullopt;
}

void read_storage(const toml::table &root, store::StoreSettings &storage, Lines &lines,
                  Problems &problems) {
  for (const auto &[name, node] : root) {
    const std::string key(name.str());
    if (key == "producer" || key == "http" || key == "nats" || key == "metadata") continue;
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

// A string value that `valid` accepts; otherwise "needs <what>, not ...".
std::optional<std::string> checked_text(const toml::node &node, const std::string &key,
                                        Problems &problems, bool (*valid)(std::string_view),
                                        const std::string &what) {
  const auto text = node.value<std::string>();
  if (node.is_string() && valid(*text)) return text;
  problems.add(node.source(), key,
               "needs " + what + ", not " +
                   (node.is_string() ? std::string("\"") + *text + "\"" : type_name(node)));
  return std::nullopt;
}

// "nats://HOST[:PORT]" (or "tls://"); credentials do not belong in a URL here.
bool valid_server_url(std::string_view url) {
  std::string_view rest;
  for (const std::string_view scheme : {"nats://", "tls://"})
    if (url.substr(0, scheme.size()) == scheme) rest = url.substr(scheme.size());
  if (rest.empty()) return false;
  const std::size_t colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return valid_host(host);
}

// A JetStream stream name: no subject wildcards, dots, slashes or spaces.
bool valid_stream_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An integer between `low` and `high`, or a problem with its line.
std::optional<std::int64_t> integer_in(const toml::node &node, const std::string &key,
                                       Problems &problems, std::int64_t low, std::int64_t high) {
  if (node.is_integer() && *node.value<std::int64_t>() >= low &&
      *node.value<std::int64_t>() <= high)
    return *node.value<std::int64_t>();
  problems.add(
      node.source(), key,
      "needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
          ", not " +
          (node.is_integer() ? std::to_string(*node.value<std::int64_t>()) : type_name(node)));
  return std::nullopt;
}

void read_servers(const toml::node &node, NatsConfig &nats, Problems &problems) {
  constexpr const char *kWhat =
      "needs an array of server URLs such as [\"nats://192.0.2.21:4222\"]";
  const toml::array *array = node.as_array();
  if (array == nullptr || array->empty()) {
    problems.add(node.source(), "nats.servers",
                 std::string(kWhat) + ", not " + (array ? "an empty array" : type_name(node)));
    return;
  }
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node &server = (*array)[i];
    const std::string key = "nats.servers[" + std::to_string(i + 1) + "]";
    const auto text = server.value<std::string>();
    if (!server.is_string())
      problems.add(server.source(), key,
                   "needs a URL such as \"nats://192.0.2.21:4222\", not " + type_name(server));
    else if (text->find('@') != std::string::npos)
      problems.add(server.source(), key,
                   "holds credentials; a URL with a user or password is not accepted");
    else if (!valid_server_url(*text))
      problems.add(server.source(), key,
                   "needs \"nats://HOST:PORT\" such as \"nats://192.0.2.21:4222\", not \"" + *text +
                       "\"");
    else
      nats.servers.push_back(*text);
  }
}

void read_nats(const toml::table &root, ServiceConfig &config, Problems &problems) {
  const toml::node *node = root.get("nats");
  if (node == nullptr) return;
  const toml::table *table = node->as_table();
  if (table == nullptr) {
    problems.add(node->source(), "nats", "needs a [nats] table, not " + type_name(*node));
    return;
  }
  if (!nats_available()) {
    problems.add(node->source(), "nats",
                 "this mirvod was built without libnats: no JetStream sink (rebuild after "
                 "scripts/install-deps nats)");
    return;
  }
  NatsConfig nats;
  bool servers = false;
  const toml::node *discard = nullptr;
  for (const auto &[name, value] : *table) {
    const std::string field(name.str());
    const std::string key = "nats." + field;
    if (field == "servers") {
      read_servers(value, nats, problems);
      config.lines["nats.servers"] = value.source().begin.line;
      servers = true;
    } else if (field == "stream") {
      if (const auto text = checked_text(value, key, problems, valid_stream_name,
                                         "1 to 64 letters, digits, '_' and '-'"))
        nats.stream = *text;
    } else if (field == "replicas") {
      if (const auto n = integer_in(value, key, problems, 1, 5))
        nats.replicas = static_cast<int>(*n);
    } else if (field == "max_bytes") {
      std::optional<std::uint64_t> bytes;
      if (value.is_integer() && *value.value<std::int64_t>() >= 0)
        bytes = static_cast<std::uint64_t>(*value.value<std::int64_t>());
      else if (value.is_string())
        bytes = parse_size(*value.value<std::string>());
      if (!bytes || *bytes > static_cast<std::uint64_t>(INT64_MAX) ||
          (*bytes != 0 && *bytes < kPayloadBytes))
        problems.add(value.source(), key,
                     "needs a size of at least one block (16372 bytes) such as \"1TiB\", or "
                     "\"0\" for no limit");
      else
        nats.max_bytes = *bytes;
    } else if (field == "max_pending") {
      if (const auto n = integer_in(value, key, problems, 1, 65536))
        nats.max_pending = static_cast<int>(*n);
    } else if (field == "local") {
      if (value.is_boolean())
        nats.local = *value.value<bool>();
      else
        problems.add(value.source(), key,
                     "needs true (runs on disk too) or false (only the catalog), not " +
                         type_name(value));
    } else if (field == "discard") {
      if (const auto old = one_of<bool>(value, key, problems, {{"new", false}, {"old", true}})) {
        nats.discard_old = *old;
        discard = &value;
      }
    } else {
      problems.add(name.source(), key, "unknown key");
    }
  }
  if (!servers) problems.add(table->source(), "nats.servers", "missing");
  if (discard != nullptr && nats.discard_old && !nats.local)
    problems.add(discard->source(), "nats.discard",
                 "\"old\" needs local = true: without run files the stream is the only copy, "
                 "so a full stream has to refuse new messages (\"new\")");
  config.nats = std::move(nats);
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

std::string size_text(std::uint64_t bytes) {
  static const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%llu bytes (%.4g %s)", static_cast<unsigned long long>(bytes),
                value, kUnits[unit]);
  return text;
}

}  // namespace

bool nats_available() {
#ifdef MIRVO_WITH_NATS
  return true;
#else
  return false;
#endif
}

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
  read_nats(parsed.table(), config, problems);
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
  if (config.nats) {
    const NatsConfig &nats = *config.nats;
    out << "nats          stream " << nats.stream << " (subjects mirvo.>), " << nats.replicas
        << (nats.replicas == 1 ? " replica" : " replicas") << ", max_bytes "
        << (nats.max_bytes == 0 ? std::string("none") : size_text(nats.max_bytes))
        << ", max_pending " << nats.max_pending << " per producer\n"
        << "  servers     ";
    for (std::size_t i = 0; i < nats.servers.size(); ++i)
      out << (i == 0 ? "" : ", ") << nats.servers[i];
    out << "\n"
        << "  local       "
        << (nats.local ? "true: runs on disk and in the stream"
                       : "false: runs in the stream, only the catalog on disk")
        << "\n"
        << "  discard     "
        << (nats.discard_old ? "old: a full stream drops its oldest messages (counted, logged)"
                             : "new: a full stream refuses new messages; the producers are held")
        << "\n";
  }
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
