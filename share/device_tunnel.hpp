// A device tunnel: one relay connection joined to the local ADB server, on the relay's demand.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

#include "control/control_state.hpp"
#include "relay/spare_tunnels.hpp"
#include "share/share_settings.hpp"

namespace varnwick::share {

// The body of a device tunnel thread: the relay first, then the local ADB server, then the
// bridge until either side ends. One attempt, no retry; every step logs under the serial.
// `relayTls` is the relay connection's TLS configuration when the agent link built it ahead
// (see relay/client_tls.hpp).
void runDeviceTunnel(std::string serial, std::string connId, std::string token,
                     control::ControlState state, ShareSettings settings,
                     std::optional<boost::asio::ssl::context> relayTls = std::nullopt);

// The same tunnel, for a spare's thread to run on the relay connection it opened ahead (see
// relay/spare_tunnels.hpp).
relay::TunnelWork deviceTunnelWork(std::string serial, std::string connId, std::string token,
                                   control::ControlState state, ShareSettings settings);

// Starts runDeviceTunnel on a detached thread of its own.
void startDeviceTunnel(const std::string& serial, const std::string& connId, const std::string& token,
                       const control::ControlState& state, const ShareSettings& settings,
                       std::optional<boost::asio::ssl::context> relayTls = std::nullopt);

}  // namespace varnwick::share
