// A device tunnel: one relay connection joined to the local ADB server, on the relay's demand.
#pragma once

#include <string>

#include "control/control_state.hpp"
#include "relay/tunnel_plan.hpp"
#include "share/share_settings.hpp"

namespace varnwick::share {

// The tunnel the relay asked for, for the launcher to run (see relay/tunnel_launcher.hpp): the
// relay first, then the local ADB server, then the device's own conversation and the bridge
// until either side ends. One attempt, no retry; every step logs under the serial.
relay::TunnelPlan deviceTunnelPlan(const std::string& serial, const std::string& connId,
                                   const std::string& token, const control::ControlState& state,
                                   const ShareSettings& settings);

// The body of a device tunnel thread: the plan run on the calling thread.
void runDeviceTunnel(const std::string& serial, const std::string& connId, const std::string& token,
                     const control::ControlState& state, const ShareSettings& settings);

}  // namespace varnwick::share
