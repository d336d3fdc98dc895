// A device tunnel: one relay connection joined to the local ADB server, on the relay's demand.
#pragma once

#include <string>

#include "control/control_state.hpp"
#include "share/share_settings.hpp"

namespace varnwick::share {

// The body of a device tunnel thread: the relay first, then the local ADB server, then the
// bridge until either side ends. One attempt, no retry; every step logs under the serial.
void runDeviceTunnel(std::string serial, std::string connId, std::string token,
                     control::ControlState state, ShareSettings settings);

// Starts runDeviceTunnel on a detached thread of its own.
void startDeviceTunnel(const std::string& serial, const std::string& connId, const std::string& token,
                       const control::ControlState& state, const ShareSettings& settings);

}  // namespace varnwick::share
