// An agent connection: one shared device's control line. It registers the device, is told
// its remote port, and then carries the relay's tunnel-open requests to the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay-server/agent/agent_watch.hpp"
#include "relay-server/protocol/upgrade_target.hpp"
#include "relay-server/shared/caller.hpp"
#include "relay-server/shared/context.hpp"
#include "relay-server/transport/session_set.hpp"
#include "relay-server/transport/streams.hpp"

namespace varnwick::relay_server {

// How something outside an agent session ends it (its token removed, the relay draining):
// it may come before the session has started, which then ends at once.
struct AgentEnding {
  EndReason reason;
  std::function<void()> drop;  // while the session runs
  void end(const char* why) {
    reason.set(why);
    if (drop) drop();
  }
};

// What an agent connection holds while it lives: its places under the limits, and the closer
// through which the limiter reaches it, which ends it through `ending`.
struct AgentHolds {
  ConnectionLimiter::Slot connection;
  std::optional<ConnectionLimiter::Slot> token;
  std::optional<TokenAccount::Place> device;
  std::shared_ptr<std::function<void(const char*)>> closer;
  std::shared_ptr<AgentEnding> ending;
};

// Serves an agent connection whose upgrade was answered: takes its register, puts the device
// online and carries the relay's tunnel-open requests, while `agents` pings it when it is
// silent, then takes the device offline. The connection is one of `sessions` from the
// session's first step.
boost::asio::awaitable<void> runAgentSession(DetachedConnection connection, AgentHolds holds, Caller caller,
                                             RelayContext& context, SessionSet& sessions, AgentWatch& agents);

}  // namespace varnwick::relay_server
