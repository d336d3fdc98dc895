// The one way both roles start a tunnel: on the role's spare when one waits (see
// relay/spare_tunnels.hpp), else on a thread of its own with a TLS configuration built ahead
// (see relay/client_tls.hpp). Either way the tunnel runs on its thread's own event loop.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "relay/relay_endpoint.hpp"
#include "relay/spare_tunnels.hpp"
#include "relay/tunnel_plan.hpp"

namespace varnwick::relay {

// The body of a tunnel thread: runs `plan` on the calling thread until the tunnel ends. `tls`,
// when given, is a configuration that no connection has used yet.
void runTunnel(TunnelPlan plan, std::optional<boost::asio::ssl::context> tls = std::nullopt);

// Starts runTunnel on a detached thread of its own; without one, the plan is let go (a local
// connection it adopts closes) and its `noThread` line logged.
void startTunnel(TunnelPlan plan, std::optional<boost::asio::ssl::context> tls = std::nullopt);

// The tunnels of one role's start. Its members may be called from any thread.
class TunnelLauncher {
 public:
  TunnelLauncher(RelayEndpoint endpoint, std::function<bool()> roleRuns,
                 SpareKeeping keeping = SpareKeeping::afterTunnels, SpareRenewal renewal = {});

  // Starts the tunnel, then keeps a spare ready for the next one.
  void launch(TunnelPlan plan);

  // Builds the next tunnel's TLS configuration now, unless one waits: called where the role has
  // time to spare, so that no tunnel waits for it.
  void prepareTls();

  // The links the spare is kept for, and its closing.
  SpareTunnels& spares() { return spares_; }

 private:
  std::optional<boost::asio::ssl::context> takeTls();

  SpareTunnels spares_;
  std::mutex mutex_;
  std::optional<boost::asio::ssl::context> nextTls_;
};

}  // namespace varnwick::relay
