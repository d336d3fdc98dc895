// Splits a relay URL into what connecting needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_text.hpp"

namespace varnwick::relay {

struct RelayUrl {
  std::string host;  // name or address, without the brackets of an IPv6 literal
  std::uint16_t port = 443;
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // "/" plus the query
};

// Only "wss" URLs are understood: every relay URL the program builds is one.
Result<RelayUrl> parseRelayUrl(std::string_view url);

}  // namespace varnwick::relay
