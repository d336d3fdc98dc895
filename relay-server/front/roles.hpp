// The three roles of an admitted upgrade: an agent connection, the client side of a tunnel and
// its device side. Each may still refuse with its token's own limits, or for want of a device
// or a waiting tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "relay-server/agent/agent_watch.hpp"
#include "relay-server/front/admission.hpp"
#include "relay-server/shared/connection_limiter.hpp"
#include "relay-server/shared/context.hpp"
#include "relay-server/transport/session_set.hpp"

namespace varnwick::relay_server {

struct TunnelLink;

// What an upgraded connection's role is served with.
template <class WebSocket>
struct RoleWork {
  WebSocket& ws;
  const UpgradeRequest& request;
  Admitted admitted;
  std::shared_ptr<TunnelLink>& link;
  ConnectionLimiter::Slot& connectionSlot;
  RelayContext& context;
  SessionSet& sessions;
  const std::string& series;
  // The closer the limiter reaches this connection through.
  std::shared_ptr<std::function<void(const char*)>> closeHere;
};

template <class WebSocket>
boost::asio::awaitable<void> serveAgent(RoleWork<WebSocket> work, AgentWatch& agents);

template <class WebSocket>
boost::asio::awaitable<void> serveClientTunnel(RoleWork<WebSocket> work);

template <class WebSocket>
boost::asio::awaitable<void> serveDeviceTunnel(RoleWork<WebSocket> work);

}  // namespace varnwick::relay_server
