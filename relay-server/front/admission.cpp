#include "relay-server/front/admission.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "relay-server/protocol/upgrade_target.hpp"
#include "relay-server/transport/client_address.hpp"

namespace varnwick::relay_server {

boost::system::result<Admitted, Refusal> admit(const UpgradeRequest& request, const std::string& peer,
                                               std::chrono::steady_clock::time_point arrived,
                                               const EndReason& ended, ConnectionLimiter::Closer closer,
                                               RelayContext& context, std::string& series) {
  if (!boost::beast::websocket::is_upgrade(request)) return Refusal::notWebSocket;
  // A locked address learns nothing about any token, right or wrong, until its lock ends.
  const auto client = clientAddress(peerAddress(peer), context.limits.connections.ipv6PrefixBits);
  if (context.guesses.locked(client)) return Refusal::wrongTokenLock;
  auto target = parseUpgradeTarget(std::string_view(request.target()));
  if (!target) return target.error();
  const auto token = context.tokens.find(target->token);
  // A token accepted a moment before a reload removed it has no account any more.
  const auto account = token ? context.accounts.find(*token) : nullptr;
  if (!account) {
    context.guesses.failed(client);
    return Refusal::tokenNotAccepted;
  }
  series = account->series();
  // A draining relay still joins the device side of tunnels it asked for, but takes no new
  // agent and no new tunnel: their devices and clients belong on another relay now.
  if (context.limiter.draining() && target->role != Role::adbAgent) return Refusal::draining;
  auto tokenSlot = context.limiter.admitToken(*token, std::move(closer), target->role == Role::agent);
  if (!tokenSlot) return Refusal::tokenConnections;
  return Admitted{Caller{peer, *token, std::move(*target), account, &ended, arrived}, std::move(tokenSlot)};
}

}  // namespace varnwick::relay_server
