// What the page asks for when it starts a role, as the routes read it from the request body.
// Both sides include this: the routes fill it in, share and connect mode act on it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace varnwick::control {

// POST /api/start-server. A missing or non-string token is empty; the selection holds every
// string element of `selected` and nothing else.
struct ShareStart {
  std::string token;
  std::set<std::string> selected;
  bool operator==(const ShareStart&) const = default;
};

// POST /api/start-client. A port that is missing, not an integer or outside 1..65535 is 0.
struct ConnectStart {
  std::string token;
  std::uint16_t remotePort = 0;
  bool operator==(const ConnectStart&) const = default;
};

}  // namespace varnwick::control
