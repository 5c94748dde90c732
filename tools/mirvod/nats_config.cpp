#include "nats_config.h"

#include <sstream>

#include "stream_runs.h"
#include "wire_protocol.h"

namespace mirvo::service {
namespace {

constexpr std::uint64_t kPayloadBytes = wire::kPayloadSize;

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

}  // namespace

std::shared_ptr<const SinkConfig> read_nats_config(const toml::table &table, Lines &lines,
                                                   Problems &problems) {
  auto nats = std::make_shared<NatsConfig>();
  bool servers = false;
  const toml::node *discard = nullptr;
  for (const auto &[name, value] : table) {
    const std::string field(name.str());
    const std::string key = "nats." + field;
    if (field == "servers") {
      read_servers(value, *nats, problems);
      lines["nats.servers"] = value.source().begin.line;
      servers = true;
    } else if (field == "stream") {
      if (const auto text = checked_text(value, key, problems, valid_stream_name,
                                         "1 to 64 letters, digits, '_' and '-'"))
        nats->stream = *text;
    } else if (field == "replicas") {
      if (const auto n = integer_in(value, key, problems, 1, 5))
        nats->replicas = static_cast<int>(*n);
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
        nats->max_bytes = *bytes;
    } else if (field == "max_pending") {
      if (const auto n = integer_in(value, key, problems, 1, 65536))
        nats->max_pending = static_cast<int>(*n);
    } else if (field == "local") {
      if (value.is_boolean())
        nats->local = *value.value<bool>();
      else
        problems.add(value.source(), key,
                     "needs true (runs on disk too) or false (only the catalog), not " +
                         type_name(value));
    } else if (field == "discard") {
      if (const auto old = one_of<bool>(value, key, problems, {{"new", false}, {"old", true}})) {
        nats->discard_old = *old;
        discard = &value;
      }
    } else {
      problems.add(name.source(), key, "unknown key");
    }
  }
  if (!servers) problems.add(table.source(), "nats.servers", "missing");
  if (discard != nullptr && nats->discard_old && !nats->local)
    problems.add(discard->source(), "nats.discard",
                 "\"old\" needs local = true: without run files the stream is the only copy, "
                 "so a full stream has to refuse new messages (\"new\")");
  return nats;
}

std::string NatsConfig::describe() const {
  std::ostringstream out;
  out << "nats          stream " << stream << " (subjects mirvo.>), " << replicas
      << (replicas == 1 ? " replica" : " replicas") << ", max_bytes "
      << (max_bytes == 0 ? std::string("none") : size_text(max_bytes)) << ", max_pending "
      << max_pending << " per producer\n"
      << "  servers     ";
  for (std::size_t i = 0; i < servers.size(); ++i) out << (i == 0 ? "" : ", ") << servers[i];
  out << "\n"
      << "  local       "
      << (local ? "true: runs on disk and in the stream"
                : "false: runs in the stream, only the catalog on disk")
      << "\n"
      << "  discard     "
      << (discard_old ? "old: a full stream drops its oldest messages (counted, logged)"
                      : "new: a full stream refuses new messages; the producers are held")
      << "\n";
  return out.str();
}

std::vector<std::string> NatsConfig::changed_keys(const SinkConfig &fresh) const {
  const auto *y = dynamic_cast<const NatsConfig *>(&fresh);
  if (y == nullptr) return {"[nats]"};
  const std::pair<bool, const char *> fields[] = {
      {servers != y->servers, "nats.servers"},
      {stream != y->stream, "nats.stream"},
      {replicas != y->replicas, "nats.replicas"},
      {max_bytes != y->max_bytes, "nats.max_bytes"},
      {max_pending != y->max_pending, "nats.max_pending"},
      {local != y->local, "nats.local"},
      {discard_old != y->discard_old, "nats.discard"}};
  std::vector<std::string> keys;
  for (const auto &[changed, key] : fields)
    if (changed) keys.emplace_back(key);
  return keys;
}

store::Result<std::unique_ptr<Sink>> NatsConfig::open(store::Store &store) const {
  auto runs = StreamRuns::connect(store, *this);
  if (!runs) return runs.status();
  return std::unique_ptr<Sink>(std::move(runs).value());
}

}  // namespace mirvo::service
