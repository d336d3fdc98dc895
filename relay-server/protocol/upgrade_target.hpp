// What a relay connection asks for, read from the request target of its WebSocket upgrade:
//   /?role=agent&deviceId={deviceId}&token={token}
//   /?role=adb-agent&deviceId={deviceId}&connId={connId}&token={token}
//   /?role=adb-client&port={port}&token={token}
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay-server/protocol/refusal.hpp"

namespace varnwick::relay_server {

enum class Role { agent, adbAgent, adbClient };

struct UpgradeTarget {
  Role role = Role::agent;
  std::string token;
  std::string deviceId;    // agent, adb-agent
  std::string connId;      // adb-agent
  std::uint16_t port = 0;  // adb-client
};

// Reads the target. Parameter values are percent-decoded ("+" stays a plus sign); their order
// does not matter, unknown parameters are ignored and a repeated one is refused. The token is
// only read here, not checked.
boost::system::result<UpgradeTarget, Refusal> parseUpgradeTarget(std::string_view target);

// "%41b" -> "Ab"; nothing when an escape is not "%" followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace varnwick::relay_server
