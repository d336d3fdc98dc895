// Connect mode's start and stop, behind /api/start-client and /api/stop-client.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/error_text.hpp"
#include "control/control_state.hpp"
#include "control/start_request.hpp"
#include "relay/relay_endpoint.hpp"

namespace varnwick::connect {

struct ConnectSettings {
  relay::RelayEndpoint relay;
  boost::asio::ip::tcp::endpoint entry;  // 127.0.0.1:5038 in the program
};

// Checks the request, opens the local entry inside the request (so a taken port is reported in
// the reply), marks connect mode running and starts the accept thread. A refusal is its reason
// alone and leaves the running flag as it was.
Result<void> startConnectMode(const control::ControlState& state, const control::ConnectStart& request,
                              const ConnectSettings& settings);

// Unconditional: clears the flag; the accept thread notices within one idle period and closes
// the entry. Open tunnels carry on until one of their sides closes.
void stopConnectMode(const control::ControlState& state);

}  // namespace varnwick::connect
