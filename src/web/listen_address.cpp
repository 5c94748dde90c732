#include "listen_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <utility>

namespace mirvo::web {

std::string ListenAddress::text() const {
  std::string out;
  if (host.find(':') != std::string::npos)
    out.append(1, '[').append(host).append(1, ']');
  else
    out = host;
  return out.append(1, ':').append(std::to_string(port));
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto fail = [&](const std::string &what) -> Result<ListenAddress> {
    std::string error(1, '"');
    error.append(text).append("\": ").append(what);
    return Status::failure(0, std::move(error));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail("needs ADDRESS:PORT, such as \"127.0.0.1:9464\"");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string host_text(host);
  unsigned char binary[16];
  const bool ok = bracketed ? inet_pton(AF_INET6, host_text.c_str(), binary) == 1
                            : inet_pton(AF_INET, host_text.c_str(), binary) == 1;
  if (!ok) return fail("needs an IPv4 address, or an IPv6 address in brackets, before the port");
  int port = 0;
  const auto [end, code] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || code != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535)
    return fail("needs a port from 1 to 65535 after the address");
  return ListenAddress{host_text, port};
}

}  // namespace mirvo::web
