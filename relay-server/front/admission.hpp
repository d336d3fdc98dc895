// Whether an upgrade request that was read whole may go on to its role: a WebSocket upgrade,
// from an address not locked for wrong tokens, naming a target that parses, with an accepted
// token, a relay that is not draining (but for the device side of a tunnel it asked for) and
// a place under its token's connection limit.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "relay-server/protocol/refusal.hpp"
#include "relay-server/shared/caller.hpp"
#include "relay-server/shared/connection_limiter.hpp"
#include "relay-server/shared/context.hpp"

namespace varnwick::relay_server {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

struct Admitted {
  Caller caller;
  // Given back before a role's own refusal, so that a client that retries at once finds it free.
  std::optional<ConnectionLimiter::Slot> tokenSlot;
};

// `closer` ends the connection from any thread once it holds its token's place. `series` names
// the token's metrics from the moment the token is known, for a refusal after that too.
boost::system::result<Admitted, Refusal> admit(const UpgradeRequest& request, const std::string& peer,
                                               std::chrono::steady_clock::time_point arrived,
                                               const EndReason& ended, ConnectionLimiter::Closer closer,
                                               RelayContext& context, std::string& series);

}  // namespace varnwick::relay_server
