#include "restart_keys.h"

#include "sink_registry.h"

namespace mirvo::service {

std::vector<std::string> restart_keys(const ServiceConfig &running, const ServiceConfig &fresh) {
  std::vector<std::string> keys;
  const auto &a = running.storage, &b = fresh.storage;
  if (a.data_dir != b.data_dir) keys.push_back("data_dir");
  if (a.format != b.format) keys.push_back("format");
  if (a.rotate_bytes != b.rotate_bytes) keys.push_back("rotate_bytes");
  if (a.sync != b.sync) keys.push_back("sync");
  if (running.http != fresh.http) keys.push_back("http");
  for (std::string &key : changed_sink_keys(running.sinks, fresh.sinks))
    keys.push_back(std::move(key));
  return keys;
}

}  // namespace mirvo::service
