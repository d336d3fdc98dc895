// Connect mode's start and stop, behind /api/start-client and /api/stop-client.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "control/control_state.hpp"
#include "control/reply.hpp"
#include "relay/relay_endpoint.hpp"

namespace varnwick::connect {

struct ConnectSettings {
  relay::RelayEndpoint relay;
  boost::asio::ip::tcp::endpoint entry;  // 127.0.0.1:5038 in the program
};

// Checks the request, opens the local entry inside the request (so a taken port is reported in
// the reply), marks connect mode running and starts the accept thread.
control::Reply startConnectMode(const control::ControlState& state, std::string_view body,
                                const ConnectSettings& settings);

// Unconditional: clears the flag; the accept thread notices within one idle period and closes
// the entry. Open tunnels carry on until one of their sides closes.
void stopConnectMode(const control::ControlState& state);

}  // namespace varnwick::connect
