// The reachability part of --check-config --connect: one bounded connection
// per server of [nats], without reconnection.
#include "environment_check.h"
#include "nats_handles.h"

namespace mirvo::service {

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

}  // namespace mirvo::service
