#include "nats_config.h"

#include <unistd.h>

#include <cmath>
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

// A group's name becomes part of its bucket's name.
bool valid_group_name(std::string_view name) { return valid_stream_name(name); }

// Written into each lease as "member=<name>", read back up to a space.
bool valid_member_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (c < '!' || c > '~') return false;
  return true;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

constexpr double kMaxLeaseSeconds = 3600;

std::optional<double> lease_seconds(const toml::node &node, const std::string &key,
                                    Problems &problems) {
  const auto seconds = node.value<double>();
  if ((node.is_integer() || node.is_floating_point()) && std::isfinite(*seconds) &&
      *seconds >= 0.1 && *seconds <= kMaxLeaseSeconds)
    return *seconds;
  problems.add(node.source(), key, "needs a number of seconds from 0.1 to 3600");
  return std::nullopt;
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds << " s";
  return out.str();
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
  const toml::node *renew = nullptr, *member = nullptr;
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
    } else if (field == "group") {
      if (const auto text = checked_text(value, key, problems, valid_group_name,
                                         "1 to 64 letters, digits, '_' and '-'"))
        nats->group = *text;
    } else if (field == "member") {
      if (const auto text = checked_text(value, key, problems, valid_member_name,
                                         "1 to 64 printable characters without spaces"))
        nats->member = *text;
      member = &value;
    } else if (field == "lease_timeout") {
      if (const auto seconds = lease_seconds(value, key, problems)) nats->lease_timeout = *seconds;
    } else if (field == "lease_renew") {
      if (const auto seconds = lease_seconds(value, key, problems)) nats->lease_renew = *seconds;
      renew = &value;
    } else {
      problems.add(name.source(), key, "unknown key");
    }
  }
  // The holder renews at least twice within the timeout, so that one lost
  // renewal does not cost it the lease.
  if (nats->lease_renew > nats->lease_timeout / 2)
    problems.add(renew != nullptr ? renew->source() : table.source(), "nats.lease_renew",
                 "needs at most half of lease_timeout (" + seconds_text(nats->lease_timeout) +
                     "), not " + seconds_text(nats->lease_renew));
  if (!nats->group.empty() && nats->member.empty()) {
    nats->member = host_name();
    if (!valid_member_name(nats->member))
      problems.add(member != nullptr ? member->source() : table.source(), "nats.member",
                   "missing, and the host name \"" + nats->member +
                       "\" cannot stand in for it; set member");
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
  if (group.empty())
    out << "  group       none: this service alone reads its producers\n";
  else
    out << "  group       " << group << ", member " << member << ": one member at a time reads "
        << "each producer, a lease_timeout " << seconds_text(lease_timeout) << ", renewed every "
        << seconds_text(lease_renew) << "\n";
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
      {discard_old != y->discard_old, "nats.discard"},
      {group != y->group, "nats.group"},
      {member != y->member, "nats.member"},
      {lease_timeout != y->lease_timeout, "nats.lease_timeout"},
      {lease_renew != y->lease_renew, "nats.lease_renew"}};
  std::vector<std::string> keys;
  for (const auto &[changed, key] : fields)
    if (changed) keys.emplace_back(key);
  return keys;
}

std::optional<jetstream::LeaseSettings> NatsConfig::lease_settings() const {
  if (group.empty()) return std::nullopt;
  jetstream::LeaseSettings settings;
  settings.servers = servers;
  settings.group = group;
  settings.member = member;
  settings.replicas = replicas;
  const auto ms = [](double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000));
  };
  settings.timeout = ms(lease_timeout);
  settings.renew = ms(lease_renew);
  return settings;
}

std::optional<jetstream::LeaseSettings> lease_settings_of(const SinkConfigs &sinks) {
  for (const auto &sink : sinks)
    if (const auto *nats = dynamic_cast<const NatsConfig *>(sink.get()))
      return nats->lease_settings();
  return std::nullopt;
}

store::Result<std::unique_ptr<Sink>> NatsConfig::open(store::Store &store) const {
  auto runs = StreamRuns::connect(store, *this);
  if (!runs) return runs.status();
  return std::unique_ptr<Sink>(std::move(runs).value());
}

}  // namespace mirvo::service
