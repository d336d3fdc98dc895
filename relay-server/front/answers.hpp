// The relay's own answers on an upgrade's connection: a refusal with its status and text, and
// the upgrade's acceptance.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "relay-server/front/admission.hpp"
#include "relay-server/protocol/refusal.hpp"
#include "relay-server/shared/context.hpp"

namespace varnwick::relay_server {

// What the relay's answers name as their server.
inline constexpr const char* serverName = "varnwick-relay";

// Answers `refusal` and counts it; `series` names the token's metrics once the token is known.
template <class WebSocket>
boost::asio::awaitable<void> refuse(WebSocket& ws, const UpgradeRequest& request, Refusal refusal,
                                    const std::string& peer, RelayContext& context,
                                    const std::string& series);

// Answers the upgrade; false when the connection did not take it.
template <class WebSocket>
boost::asio::awaitable<bool> acceptUpgrade(WebSocket& ws, const UpgradeRequest& request,
                                           const RelayLimits& limits);

}  // namespace varnwick::relay_server
