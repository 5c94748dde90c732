#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace mirvo::web {

// Where the HTTP endpoint listens: an IPv4 address and a port, or an IPv6
// address in brackets ("[::1]:9464"). No names: the listener binds exactly
// where it is told.
struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
  std::string text() const;  // as the operator wrote it
  bool operator==(const ListenAddress &) const = default;
};

// The address in `text`, or what is wrong with it.
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace mirvo::web
