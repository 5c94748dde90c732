#include "http_get.h"

#include <chrono>

#include <httplib.h>

namespace mirvo::test {

std::string http_get(const std::string &path) {
  httplib::Client client("127.0.0.1", 9464);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  const auto response = client.Get(path);
  return response && response->status == 200 ? response->body : "";
}

}  // namespace mirvo::test
