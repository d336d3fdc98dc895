// A client tunnel: one accepted local connection carried through its own relay connection.
#pragma once

#include "connect/local_entry.hpp"
#include "connect/native_socket.hpp"
#include "relay/tunnel_plan.hpp"

namespace varnwick::connect {

// The tunnel for `acceptedSocket`, for the launcher to run (see relay/tunnel_launcher.hpp). The
// plan takes the connection over and closes it on every path, also when it never runs.
relay::TunnelPlan clientTunnelPlan(NativeSocket acceptedSocket, const TunnelSettings& settings,
                                   const control::ControlState& state);

// The body of a client tunnel thread: the plan run on the calling thread.
void runClientTunnel(NativeSocket acceptedSocket, const TunnelSettings& settings,
                     const control::ControlState& state);

}  // namespace varnwick::connect
