// The relay's base URL and the three URL forms the roles connect with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnwick::relay {

// "wss://" followed by the relay host (with an optional ":port"); every relay URL starts with it.
// The program builds it from its build-time host; tests point it at a loopback peer.
class RelayEndpoint {
 public:
  explicit RelayEndpoint(std::string_view host) : text_("wss://" + std::string(host)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Percent-encodes every byte except ASCII letters, digits and "-._~", with upper-case hex digits.
std::string encodeQueryValue(std::string_view value);

// "{endpoint}/?role=agent&deviceId={deviceId}&token={token}"
std::string agentUrl(const RelayEndpoint& endpoint, std::string_view deviceId, std::string_view token);
// "{endpoint}/?role=adb-agent&deviceId={deviceId}&connId={connId}&token={token}"
std::string adbAgentUrl(const RelayEndpoint& endpoint, std::string_view deviceId, std::string_view connId,
                        std::string_view token);
// "{endpoint}/?role=adb-client&port={port}&token={token}", the port in plain decimal.
std::string adbClientUrl(const RelayEndpoint& endpoint, std::uint16_t port, std::string_view token);

}  // namespace varnwick::relay
