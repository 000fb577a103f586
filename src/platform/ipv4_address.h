// "a.b.c.d:port" read into a socket address, for both backends. Include it after the system's own
// socket headers: sockaddr_in, htons and inet_pton come from them.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// False unless the address is a dotted IPv4 address, a colon and a port from 1 to 65535.
inline bool parse_ipv4_address(std::string_view address, sockaddr_in& out) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

}  // namespace platform
