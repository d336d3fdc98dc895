// The two ends of a tunnel: the adb-client connection that asked for it and the adb-agent
// connection the device opened in answer. Binary messages pass between them unchanged and in
// order; anything else, or the end of either connection, drops both.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "relay-server/shared/caller.hpp"
#include "relay-server/shared/context.hpp"
#include "relay-server/tunnel/tunnel_link.hpp"

namespace varnwick::relay_server {

// Serves an upgraded adb-client connection whose tunnel-open has been sent: waits for the
// device to join within the tunnel time-out, then carries the tunnel until it ends.
template <class WebSocket>
boost::asio::awaitable<void> runClientTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller,
                                             const std::string& connId, const std::string& deviceId,
                                             RelayContext& context);

// Serves an upgraded adb-agent connection that has taken its waiting tunnel.
template <class WebSocket>
boost::asio::awaitable<void> runDeviceTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller,
                                             RelayContext& context);

// The first digits of a connId: enough to follow one tunnel through the log, too few to join it.
std::string connLabel(const std::string& connId);

}  // namespace varnwick::relay_server
