// A client tunnel: one accepted local connection carried through its own relay connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>

#include "connect/local_entry.hpp"
#include "relay/spare_tunnels.hpp"

namespace varnwick::connect {

// The body of a client tunnel thread. Takes over `acceptedSocket` (a native descriptor) and
// closes it on every path. `relayTls` is the relay connection's TLS configuration when the
// accept thread built it ahead (see relay/client_tls.hpp).
void runClientTunnel(boost::asio::ip::tcp::socket::native_handle_type acceptedSocket,
                     TunnelSettings settings, control::ControlState state,
                     std::optional<boost::asio::ssl::context> relayTls = std::nullopt);

// The same tunnel, for a spare's thread to run on the relay connection it opened ahead (see
// relay/spare_tunnels.hpp). Takes over `acceptedSocket` just the same.
relay::TunnelWork clientTunnelWork(boost::asio::ip::tcp::socket::native_handle_type acceptedSocket,
                                   TunnelSettings settings, control::ControlState state);

}  // namespace varnwick::connect
