// Share mode's start and stop, behind /api/start-server and /api/stop-server.
#pragma once

#include <string_view>

#include "control/control_state.hpp"
#include "control/reply.hpp"
#include "share/share_settings.hpp"

namespace varnwick::share {

// Checks the request, starts the local ADB server, refreshes the device list and starts one
// agent link per ticked device that is present, in list order.
control::Reply startShareMode(const control::ControlState& state, std::string_view body,
                              const ShareSettings& settings);

// Unconditional: clears the flag and ends the current start's run, which every agent link of
// that start and its spare leave at once; device tunnels carry on until one of their sides closes.
void stopShareMode(const control::ControlState& state);

}  // namespace varnwick::share
