// An agent connection: one shared device's control line. It registers the device, is told
// its remote port, and then carries the relay's tunnel-open requests to the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "relay-server/relay_context.hpp"
#include "relay-server/upgrade_target.hpp"

namespace varnwick::relay_server {

// Who is on the other end of an upgraded connection; safe to log.
struct Caller {
  std::string peer;  // address:port
  TokenId token;
  UpgradeTarget target;
  std::shared_ptr<TokenAccount> account;
  // Set when something outside the session ends the connection.
  const EndReason* ended = nullptr;
  // When its upgrade request had been read.
  std::chrono::steady_clock::time_point arrived{};
};

// Serves an upgraded agent connection until it ends, then takes the device offline.
template <class WebSocket>
boost::asio::awaitable<void> runAgentSession(WebSocket& ws, const Caller& caller, RelayContext& context);

// {"deviceId":...,"model":...,"type":"register"}: the model (empty when absent), or nothing
// when the text is not a register of this device.
std::optional<std::string> readRegister(std::string_view text, const std::string& deviceId);

std::string registerAckText(std::uint16_t remotePort);
std::string tunnelOpenText(const std::string& connId);

}  // namespace varnwick::relay_server
