#include "relay-server/front/roles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "relay-server/agent/agent_session.hpp"
#include "relay-server/front/answers.hpp"
#include "relay-server/protocol/agent_messages.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/transport/streams.hpp"
#include "relay-server/tunnel/tunnel_link.hpp"
#include "relay-server/tunnel/tunnel_session.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The adb-agent side of a tunnel, on the thread of its adb-client side.
template <class WebSocket>
asio::awaitable<void> joinDeviceSide(WebSocket& ws, const std::shared_ptr<TunnelLink>& link,
                                     const UpgradeRequest& request, const Caller& caller,
                                     RelayContext& context) {
  // The tunnel's end drops this connection from here on, also while the upgrade is answered.
  link->dropDevice = [&ws] { dropConnection(ws); };
  if (link->closed || !co_await acceptUpgrade(ws, request, context.limits)) {
    link->dropDevice = {};
    dropConnection(ws);
    link->close();
    co_return;
  }
  co_await runDeviceTunnel(ws, *link, caller, context);
}

// An adb-agent connection that moved to its tunnel's thread, with everything it holds. It is
// one of that thread's connections from its first step there, so that thread's stop ends it
// too, also when the stop came before the connection arrived.
template <class WebSocket>
asio::awaitable<void> serveMovedDevice(WebSocket ws, std::shared_ptr<TunnelLink> link, UpgradeRequest request,
                                       Caller caller, [[maybe_unused]] ConnectionLimiter::Slot connectionSlot,
                                       [[maybe_unused]] std::optional<ConnectionLimiter::Slot> tokenSlot,
                                       RelayContext& context) {
  caller.ended = nullptr;  // that of the connection's first thread, which has let it go
  const auto entry = link->homeSessions.add([&ws, &link] {
    dropConnection(ws);
    link->close("relay-stopped");
  });
  co_await joinDeviceSide(ws, link, request, caller, context);
}

// The answer to a role's own refusal, its token's place given back first.
template <class WebSocket>
asio::awaitable<void> refuseRole(RoleWork<WebSocket>& work, Refusal refusal) {
  work.admitted.tokenSlot.reset();
  co_await refuse(work.ws, work.request, refusal, work.admitted.caller.peer, work.context, work.series);
}

}  // namespace

template <class WebSocket>
asio::awaitable<void> serveAgent(RoleWork<WebSocket> work, AgentWatch& agents) {
  const Caller& caller = work.admitted.caller;
  auto place = TokenAccount::admitAgent(caller.account, caller.target.deviceId);
  if (!place) {
    co_await refuseRole(work, Refusal::tokenDevices);
    co_return;
  }
  if (!co_await acceptUpgrade(work.ws, work.request, work.context.limits)) co_return;
  // An agent connection is idle for hours: it goes on below the WebSocket library in a task
  // of its own, with its places in the limits, and the stream with all it holds goes now.
  // The limiter's closer reaches the session from this moment on.
  auto ending = std::make_shared<AgentEnding>();
  *work.closeHere = [ending](const char* reason) { ending->end(reason); };
  AgentHolds holds{std::move(work.connectionSlot), std::move(work.admitted.tokenSlot), std::move(place),
                   work.closeHere, ending};
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 runAgentSession(detachConnection(work.ws, executor), std::move(holds), caller, work.context,
                                 work.sessions, agents),
                 logFailure("agent connection"));
}

template <class WebSocket>
asio::awaitable<void> serveClientTunnel(RoleWork<WebSocket> work) {
  const Caller& caller = work.admitted.caller;
  auto& context = work.context;
  const auto place = TokenAccount::admitTunnel(caller.account);
  if (!place) {
    co_await refuseRole(work, Refusal::tokenTunnels);
    co_return;
  }
  auto& link = work.link;
  link = std::make_shared<TunnelLink>(co_await asio::this_coro::executor, work.sessions);
  auto opened = context.registry.openTunnel(caller.token, caller.target.port, link);
  if (!opened) {
    const bool busy = opened.error() == DeviceRegistry::OpenRefusal::tooManyPending;
    co_await refuseRole(work, busy ? Refusal::tokenWaitingTunnels : Refusal::noDevice);
    co_return;
  }
  // The agent connection may have ended since the lookup; then the device is gone.
  if (!opened->agent->try_send(boost::system::error_code{}, tunnelOpenText(opened->connId))) {
    context.registry.withdrawTunnel(opened->connId);
    co_await refuseRole(work, Refusal::noDevice);
    co_return;
  }
  logEvent("tunnel-requested", {{"peer", caller.peer},
                                {"token", caller.account->name()},
                                {"conn", connLabel(opened->connId)},
                                {"deviceId", opened->deviceId},
                                {"port", std::to_string(caller.target.port)}});
  context.metrics.tunnelOpened(work.series);
  if (!co_await acceptUpgrade(work.ws, work.request, context.limits)) {
    context.registry.withdrawTunnel(opened->connId);
    link->close();
    co_return;
  }
  co_await runClientTunnel(work.ws, *link, caller, opened->connId, opened->deviceId, context);
}

template <class WebSocket>
asio::awaitable<void> serveDeviceTunnel(RoleWork<WebSocket> work) {
  const Caller& caller = work.admitted.caller;
  auto& link = work.link;
  link = work.context.registry.joinTunnel(caller.token, caller.target.deviceId, caller.target.connId);
  if (!link) {
    co_await refuseRole(work, Refusal::noTunnel);
    co_return;
  }
  const auto here = co_await asio::this_coro::executor;
  if (link->home != here) {
    // Both connections of a tunnel are served by one thread: this one moves to its
    // adb-client connection's, taking its places in the limits along.
    auto home = link->home;
    auto moved = moveConnection(work.ws, home);
    auto joined = std::exchange(link, {});
    asio::co_spawn(
        home,
        serveMovedDevice(std::move(moved), std::move(joined), work.request, caller,
                         std::move(work.connectionSlot), std::move(work.admitted.tokenSlot), work.context),
        logFailure("tunnel's device side"));
    co_return;
  }
  co_await joinDeviceSide(work.ws, link, work.request, caller, work.context);
}

template asio::awaitable<void> serveAgent(RoleWork<PlainWebSocket>, AgentWatch&);
template asio::awaitable<void> serveClientTunnel(RoleWork<PlainWebSocket>);
template asio::awaitable<void> serveDeviceTunnel(RoleWork<PlainWebSocket>);
template asio::awaitable<void> serveAgent(RoleWork<TlsWebSocket>, AgentWatch&);
template asio::awaitable<void> serveClientTunnel(RoleWork<TlsWebSocket>);
template asio::awaitable<void> serveDeviceTunnel(RoleWork<TlsWebSocket>);

}  // namespace varnwick::relay_server
