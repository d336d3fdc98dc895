// The start of a device tunnel's conversation, between its relay connection and the local ADB
// server: the adb host protocol read request by request and answered for the tunnel's own
// device only (the allow-list is share/request_allow_list.hpp). A refused request is answered
// FAIL in adb's own format, logged on this machine, and never reaches the ADB server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "control/control_state.hpp"
#include "relay/tunnel_stream.hpp"

namespace varnwick::share {

// True once the device service's stream has begun: its request has gone to the ADB server with
// whatever came behind it, and the bridge carries the rest unchanged. False when the
// conversation has ended here: answered, refused, or one side gone. `adbEndpoint` is where
// `adbServer` is connected, for a question of the tunnel's own.
boost::asio::awaitable<bool> talkForOwnDevice(relay::TunnelStream& relay,
                                              boost::asio::ip::tcp::socket& adbServer,
                                              const boost::asio::ip::tcp::endpoint& adbEndpoint,
                                              const std::string& serial, const control::ControlState& state);

}  // namespace varnwick::share
