#include "relay-server/tunnel_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "relay-server/relay_log.hpp"
#include "relay-server/relay_streams.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

template <class WebSocket>
void prepareTunnelStream(WebSocket& ws) {
  ws.binary(true);
  // A message leaves as one frame: fragmenting it at the library's 4 KiB write buffer would
  // cost a TLS record and a socket write per piece.
  ws.auto_fragment(false);
  // Each read's buffer bounds a message instead: the library's own limit would answer an
  // oversized message with a close frame, and tunnels carry binary messages only.
  ws.read_message_max(0);
  // A tunnel may be idle for hours (an open shell), and is never pinged.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // A ping, pong or close from the peer ends the tunnel; dropping the connection here also
  // keeps the library from answering it.
  ws.control_callback([&ws](websocket::frame_type, beast::string_view) { dropConnection(ws); });
}

// This side's messages, read and handed to the far side's writer; reading pauses while the
// direction holds its fill, so a far side that does not read holds this side back.
template <class WebSocket>
asio::awaitable<void> forward(WebSocket& ws, TunnelLink& link, TunnelDirection& out, std::size_t maxMessage,
                              std::uint64_t& bytes) {
  bool open = true;
  while (open) {
    beast::flat_buffer message = out.take(maxMessage);
    auto [error, size] = co_await ws.async_read(message, awaitTuple);
    if (error || !ws.got_binary() || link.closed) break;
    bytes += size;
    out.push(std::move(message));
    while (open && out.full()) {
      auto [drainError] = co_await out.drained.async_receive(awaitTuple);
      open = !drainError;
    }
  }
  // What this side sent before its end still reaches the far side, in order; then both go.
  while (!link.closed && !out.empty()) {
    auto [drainError] = co_await out.drained.async_receive(awaitTuple);
    if (drainError) break;
  }
  link.close();
}

// The far side's messages, written to this side in order.
template <class WebSocket>
asio::awaitable<void> deliver(WebSocket& ws, TunnelLink& link, TunnelDirection& in, std::uint64_t& bytes) {
  for (;;) {
    if (in.empty()) {
      auto [error] = co_await in.arrived.async_receive(awaitTuple);
      if (error) break;
      continue;
    }
    auto [writeError, size] = co_await ws.async_write(in.front().data(), awaitTuple);
    if (writeError || link.closed) break;
    bytes += size;
    in.pop();
  }
  link.close();
}

// While one side of a tunnel runs, closing the link drops its connection; once it has ended,
// the link no longer reaches it.
class SideOfLink {
 public:
  template <class WebSocket>
  SideOfLink(TunnelLink& link, std::function<void()>& drop, WebSocket& ws) : link_(link), drop_(drop) {
    drop_ = [&ws] { dropConnection(ws); };
    if (link_.closed) std::exchange(drop_, {})();
  }
  ~SideOfLink() {
    drop_ = {};
    link_.close();
  }
  SideOfLink(const SideOfLink&) = delete;
  SideOfLink& operator=(const SideOfLink&) = delete;

 private:
  TunnelLink& link_;
  std::function<void()>& drop_;
};

}  // namespace

std::string connLabel(const std::string& connId) { return connId.substr(0, 8); }

template <class WebSocket>
asio::awaitable<void> runClientTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller,
                                      const std::string& connId, const std::string& deviceId,
                                      RelayContext& context) {
  prepareTunnelStream(ws);
  std::uint64_t toDevice = 0;
  std::uint64_t toClient = 0;
  bool expired = false;
  std::optional<SideOfLink> side;
  side.emplace(link, link.dropClient, ws);

  auto awaitDeviceThenDeliver = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, context.limits.tunnelTimeout);
    auto first = co_await (link.joined.async_receive(awaitTuple) || timer.async_wait(awaitTuple));
    const bool joined = first.index() == 0 && !std::get<0>(std::get<0>(first));
    // Withdrawing fails when the device side took the tunnel just as the wait ended: then it
    // goes on as joined.
    if (!joined && context.registry.withdrawTunnel(connId)) {
      expired = first.index() == 1;
      link.close();
      co_return;
    }
    co_await deliver(ws, link, link.toClient, toClient);
  };
  co_await (forward(ws, link, link.toDevice, context.limits.maxMessageBytes, toDevice) || awaitDeviceThenDeliver());
  side.reset();

  const std::string token = "#" + std::to_string(caller.token);
  if (expired) {
    logEvent("tunnel-expired", {{"peer", caller.peer}, {"token", token}, {"conn", connLabel(connId)},
                                {"deviceId", deviceId}, {"port", std::to_string(caller.target.port)}});
  } else {
    logEvent("tunnel-closed", {{"peer", caller.peer}, {"token", token}, {"conn", connLabel(connId)},
                               {"deviceId", deviceId}, {"port", std::to_string(caller.target.port)},
                               {"bytesToDevice", std::to_string(toDevice)},
                               {"bytesToClient", std::to_string(toClient)}});
  }
}

template <class WebSocket>
asio::awaitable<void> runDeviceTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller, RelayContext& context) {
  prepareTunnelStream(ws);
  const SideOfLink side(link, link.dropDevice, ws);
  link.joined.try_send(boost::system::error_code{});
  logEvent("tunnel-joined", {{"peer", caller.peer}, {"token", "#" + std::to_string(caller.token)},
                             {"conn", connLabel(caller.target.connId)}, {"deviceId", caller.target.deviceId}});
  std::uint64_t toClient = 0;
  std::uint64_t toDevice = 0;
  co_await (forward(ws, link, link.toClient, context.limits.maxMessageBytes, toClient) ||
            deliver(ws, link, link.toDevice, toDevice));
}

template asio::awaitable<void> runClientTunnel(PlainWebSocket&, TunnelLink&, const Caller&, const std::string&,
                                               const std::string&, RelayContext&);
template asio::awaitable<void> runClientTunnel(TlsWebSocket&, TunnelLink&, const Caller&, const std::string&,
                                               const std::string&, RelayContext&);
template asio::awaitable<void> runDeviceTunnel(PlainWebSocket&, TunnelLink&, const Caller&, RelayContext&);
template asio::awaitable<void> runDeviceTunnel(TlsWebSocket&, TunnelLink&, const Caller&, RelayContext&);

}  // namespace varnwick::relay_server
