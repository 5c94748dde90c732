#include "test_link.h"

#include <sstream>
#include <vector>

namespace mirvo::test {

TestLink connect_test_link(const std::string &servers) {
  std::vector<std::string> urls;
  std::istringstream list(servers);
  for (std::string url; std::getline(list, url, ',');) urls.push_back(url);
  std::vector<const char *> url_texts;
  for (const auto &url : urls) url_texts.push_back(url.c_str());
  TestLink link;
  natsOptions *raw_options = nullptr;
  link.status = natsOptions_Create(&raw_options);
  link.options.reset(raw_options);
  if (link.status == NATS_OK)
    link.status =
        natsOptions_SetServers(raw_options, url_texts.data(), static_cast<int>(urls.size()));
  natsConnection *raw_connection = nullptr;
  if (link.status == NATS_OK) link.status = natsConnection_Connect(&raw_connection, raw_options);
  link.connection.reset(raw_connection);
  jsCtx *raw_context = nullptr;
  if (link.status == NATS_OK)
    link.status = natsConnection_JetStream(&raw_context, raw_connection, nullptr);
  link.context.reset(raw_context);
  return link;
}

}  // namespace mirvo::test
