// One accepted TCP connection, from its TLS handshake through the WebSocket upgrade to the end
// of its role's session. Upgrades that cannot be served are refused with an HTTP status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay-server/agent/agent_watch.hpp"
#include "relay-server/shared/connection_limiter.hpp"
#include "relay-server/shared/context.hpp"
#include "relay-server/transport/session_set.hpp"

namespace varnwick::relay_server {

// `tls` is null when the relay serves plain WebSocket behind a TLS-terminating proxy.
// `fromProxy`: the connection must start with a PROXY header, which names the client; its slot
// counts only in the total until then.
// Agent connections are watched for silence by `agents`, their worker's.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionLimiter::Slot slot, RelayContext& context,
                                             SessionSet& sessions, AgentWatch& agents,
                                             boost::asio::ssl::context* tls, bool fromProxy);

}  // namespace varnwick::relay_server
