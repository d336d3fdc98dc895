// An agent connection: one shared device's control line. It registers the device, is told
// its remote port, and then carries the relay's tunnel-open requests to the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay-server/agent_watch.hpp"
#include "relay-server/relay_context.hpp"
#include "relay-server/relay_streams.hpp"
#include "relay-server/session_set.hpp"
#include "relay-server/upgrade_target.hpp"

namespace varnwick::relay_server {

// Who is on the other end of an upgraded connection; safe to log.
struct Caller {
  std::string peer;  // address:port
  TokenId token;
  UpgradeTarget target;
  std::shared_ptr<TokenAccount> account;
  // Set when something outside the session ends the connection.
  const EndReason* ended = nullptr;
  // When its upgrade request had been read.
  std::chrono::steady_clock::time_point arrived{};
};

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

// {"deviceId":...,"model":...,"type":"register"}: the model (empty when absent), or nothing
// when the text is not a register of this device.
std::optional<std::string> readRegister(std::string_view text, const std::string& deviceId);

std::string registerAckText(std::uint16_t remotePort);
std::string tunnelOpenText(const std::string& connId);

}  // namespace varnwick::relay_server
