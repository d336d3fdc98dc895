// A client tunnel: one accepted local connection carried through its own relay connection.
#pragma once

#include "connect/local_entry.hpp"

namespace varnwick::connect {

// The body of a client tunnel thread. Takes over `acceptedSocket` (a native descriptor) and
// closes it on every path.
void runClientTunnel(boost::asio::ip::tcp::socket::native_handle_type acceptedSocket,
                     TunnelSettings settings, control::ControlState state);

}  // namespace varnwick::connect
