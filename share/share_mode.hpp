// Share mode's start and stop, behind /api/start-server and /api/stop-server.
#pragma once

#include "base/error_text.hpp"
#include "control/control_state.hpp"
#include "control/start_request.hpp"
#include "share/share_settings.hpp"

namespace varnwick::share {

// Checks the request, starts the local ADB server, refreshes the device list and starts one
// agent link per ticked device that is present, in list order. A refusal is its reason alone
// and leaves the running flag as it was.
Result<void> startShareMode(const control::ControlState& state, const control::ShareStart& request,
                            const ShareSettings& settings);

// Unconditional: clears the flag and ends the current start's run, which every agent link of
// that start and its spare leave at once; device tunnels carry on until one of their sides closes.
void stopShareMode(const control::ControlState& state);

}  // namespace varnwick::share
