// The reachability part of --check-config --connect: one bounded connection
// per server of [nats], without reconnection.
#include "environment_check.h"
#include "nats_config.h"
#include "nats_handles.h"

namespace mirvo::service {
namespace {

// nullopt when `url` answers a connection within `timeout_ms`, else the reason.
std::optional<std::string> nats_server_problem(const std::string &url, int timeout_ms) {
  natsOptions *raw = nullptr;
  natsStatus status = natsOptions_Create(&raw);
  jetstream::OptionsHandle options(raw);
  if (status == NATS_OK) status = natsOptions_SetURL(options.get(), url.c_str());
  if (status == NATS_OK) status = natsOptions_SetName(options.get(), "mirvod --check-config");
  if (status == NATS_OK) status = natsOptions_SetTimeout(options.get(), timeout_ms);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options.get(), 0);
  if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options.get(), false);
  natsConnection *connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options.get());
  jetstream::ConnectionHandle owned(connection);
  if (status == NATS_OK) status = natsConnection_FlushTimeout(owned.get(), timeout_ms);
  if (status == NATS_OK) return std::nullopt;
  return "does not answer (" + jetstream::nats_error_text(status) + ")";
}

}  // namespace

// The service cannot start only when no server answers.
void NatsConfig::check_reachable(const ServiceConfig &config, const std::string &source,
                                 int timeout_ms, EnvironmentFindings &found) const {
  std::vector<std::string> silent;
  for (const std::string &url : servers)
    if (const auto problem = nats_server_problem(url, timeout_ms))
      silent.push_back(url + ": " + *problem);
  const std::string where = where_set(config, source, "nats.servers");
  for (const std::string &line : silent)
    (silent.size() == servers.size() ? found.blockers : found.warnings)
        .push_back(where + line + "; start it, or correct nats.servers");
}

}  // namespace mirvo::service
