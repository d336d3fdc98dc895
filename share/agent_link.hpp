// The agent link: keeps one shared device registered at the relay and opens a device tunnel
// for every "tunnel-open" the relay sends.
#pragma once

#include <memory>
#include <string>

#include "control/control_state.hpp"
#include "relay/tunnel_launcher.hpp"
#include "share/share_settings.hpp"

namespace varnwick::share {

// The body of an agent-link thread. Connects, registers and listens; when the connection fails
// or ends it waits 3 seconds and connects again, for as long as `run`, the run of the share-mode
// start that made the link, is open. Its end reaches the link at once, whatever the link waits
// for: the relay connection drops, no "tunnel-open" is acted on any more, and nothing is logged.
// Device tunnels already started carry on. `tunnels`, when given, are that start's tunnels, with
// its spare for the next device tunnel of any shared device; without it each tunnel opens its own
// connection on a thread of its own.
void runAgentLink(std::string serial, std::string model, std::string token, control::ControlState state,
                  ShareSettings settings, std::shared_ptr<control::RoleRun> run,
                  std::shared_ptr<relay::TunnelLauncher> tunnels = nullptr);

// Starts runAgentLink on a detached thread of its own.
void startAgentLink(const std::string& serial, const std::string& model, const std::string& token,
                    const control::ControlState& state, const ShareSettings& settings,
                    const std::shared_ptr<control::RoleRun>& run,
                    const std::shared_ptr<relay::TunnelLauncher>& tunnels = nullptr);

}  // namespace varnwick::share
