#include "relay-server/front/answers.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/coroutine.hpp"
#include "relay-server/transport/client_address.hpp"
#include "relay-server/transport/streams.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class WebSocket>
asio::awaitable<void> refuse(WebSocket& ws, const UpgradeRequest& request, Refusal refusal,
                             const std::string& peer, RelayContext& context, const std::string& series) {
  const auto& limits = context.limits;
  const auto& row = refusalRow(refusal);
  context.metrics.refused(refusal, series);
  // Summarised per address and reason: a guesser or a client retrying in a loop would otherwise
  // write a line per attempt.
  const auto client = clientAddress(peerAddress(peer), limits.connections.ipv6PrefixBits);
  context.refusals.upgradeRefused(peer, client.text, row.status, std::string(row.text));
  http::response<http::string_body> response{static_cast<http::status>(row.status), request.version()};
  response.set(http::field::server, serverName);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (row.status == 426) response.set(http::field::upgrade, "websocket");
  response.keep_alive(false);
  response.body() = std::string(row.text) + "\n";
  response.prepare_payload();
  beast::get_lowest_layer(ws).expires_after(limits.handshakeTimeout);
  co_await http::async_write(ws.next_layer(), response, awaitTuple);
}

template <class WebSocket>
asio::awaitable<bool> acceptUpgrade(WebSocket& ws, const UpgradeRequest& request, const RelayLimits& limits) {
  // From here on the WebSocket's own time-outs apply, so the TCP stream's is turned off.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(
      websocket::stream_base::timeout{limits.handshakeTimeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, serverName); }));
  auto [error] = co_await ws.async_accept(request, awaitTuple);
  co_return !error;
}

template asio::awaitable<void> refuse(PlainWebSocket&, const UpgradeRequest&, Refusal, const std::string&,
                                      RelayContext&, const std::string&);
template asio::awaitable<bool> acceptUpgrade(PlainWebSocket&, const UpgradeRequest&, const RelayLimits&);
template asio::awaitable<void> refuse(TlsWebSocket&, const UpgradeRequest&, Refusal, const std::string&,
                                      RelayContext&, const std::string&);
template asio::awaitable<bool> acceptUpgrade(TlsWebSocket&, const UpgradeRequest&, const RelayLimits&);

}  // namespace varnwick::relay_server
