#include "relay-server/front/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/coroutine.hpp"
#include "relay-server/front/admission.hpp"
#include "relay-server/front/answers.hpp"
#include "relay-server/front/roles.hpp"
#include "relay-server/front/upgrade_request.hpp"
#include "relay-server/protocol/proxy_protocol.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/transport/client_address.hpp"
#include "relay-server/transport/streams.hpp"
#include "relay-server/transport/tls_handshake.hpp"
#include "relay-server/tunnel/tunnel_link.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
constexpr std::size_t maxRequestHeaderBytes = 8 * 1024;
// Answers a plain GET without an upgrade: 200 while the relay takes new connections, 503 while
// it drains.
constexpr std::string_view readinessPath = "/healthz";

// A refusal before any HTTP: counted and summarised in the log, never answered.
void refuseConnection(const std::string& address, Refusal refusal, RelayContext& context) {
  context.refusals.refused(address, std::string(refusalRow(refusal).text));
  context.metrics.refused(refusal);
}

template <class WebSocket>
asio::awaitable<void> answerReadiness(WebSocket& ws, const UpgradeRequest& request, bool ready,
                                      const RelayLimits& limits) {
  http::response<http::string_body> response{ready ? http::status::ok : http::status::service_unavailable,
                                             request.version()};
  response.set(http::field::server, serverName);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(false);
  response.body() = ready ? "ready\n" : "draining\n";
  response.prepare_payload();
  beast::get_lowest_layer(ws).expires_after(limits.handshakeTimeout);
  co_await http::async_write(ws.next_layer(), response, awaitTuple);
}

// The request of a connection whose stream is ready: nothing when the connection ended or its
// request was answered here (a refusal of what could not be read, or of its headers).
template <class WebSocket>
asio::awaitable<std::optional<UpgradeRequest>> readRequest(WebSocket& ws, const std::string& peer,
                                                           RelayContext& context) {
  auto& lowest = beast::get_lowest_layer(ws);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(maxRequestHeaderBytes);
  auto [readError, readSize] = co_await http::async_read(ws.next_layer(), buffer, parser, awaitTuple);
  const std::string noSeries;
  if (readError) {
    // A PROXY header from a peer that is not a named proxy is read as a broken request.
    const auto data = buffer.cdata();
    if (looksLikeProxyHeader({static_cast<const std::byte*>(data.data()), data.size()}) && data.size() > 0) {
      refuseConnection(peer.substr(0, peer.rfind(':')), Refusal::proxyHeaderNotAllowed, context);
    } else if (const auto refusal = refuseUnreadRequest(readError, !parser.get().target().empty())) {
      const UpgradeRequest unread(unreadRequest());
      co_await refuse(ws, unread, *refusal, peer, context, noSeries);
      co_await lingerAfterRefusal(lowest);
    }
    co_return std::nullopt;
  }
  UpgradeRequest request = parser.release();
  if (const auto repeated = refuseRepeatedHeaders(request)) {
    co_await refuse(ws, request, *repeated, peer, context, noSeries);
    co_return std::nullopt;
  }
  co_return request;
}

// The phases of a connection whose stream is ready (TLS done, the PROXY header taken): its
// request read, a readiness check answered, the upgrade admitted or refused, and its role.
template <class WebSocket>
asio::awaitable<void> serveUpgrade(WebSocket& ws, std::shared_ptr<TunnelLink>& link, const std::string& peer,
                                   ConnectionLimiter::Slot& connectionSlot, RelayContext& context,
                                   SessionSet& sessions, AgentWatch& agents, EndReason& ended) {
  // A TLS connection comes here with its handshake done (see serveConnection).
  beast::get_lowest_layer(ws).expires_after(
      context.limiter.handshakeTimeout(context.limits.handshakeTimeout));
  context.limiter.advance(connectionSlot, ConnectionLimiter::Stage::encrypted);
  const auto read = co_await readRequest(ws, peer, context);
  if (!read) co_return;
  const UpgradeRequest& request = *read;
  const auto arrived = std::chrono::steady_clock::now();
  if (request.method() == http::verb::get && request.target() == readinessPath) {
    // Health checks come every few seconds from every proxy: answered, never logged.
    co_await answerReadiness(ws, request, !context.limiter.draining(), context.limits);
    co_return;
  }

  // Ends this connection from any thread (its token removed, an agent when the relay drains):
  // the work is posted to this connection's thread and skipped when the connection is gone.
  const auto closeHere =
      std::make_shared<std::function<void(const char*)>>([&ws, &link, &ended](const char* reason) {
        ended.set(reason);
        dropConnection(ws);
        if (link) link->close(reason);
      });
  const auto executor = co_await asio::this_coro::executor;
  ConnectionLimiter::Closer closer = [executor, weak = std::weak_ptr(closeHere)](const char* reason) {
    asio::post(executor, [weak, reason] {
      if (const auto close = weak.lock()) (*close)(reason);
    });
  };
  std::string series;
  auto admitted = admit(request, peer, arrived, ended, std::move(closer), context, series);
  if (!admitted) {
    co_await refuse(ws, request, admitted.error(), peer, context, series);
    co_return;
  }
  // A client with an accepted token has finished its handshake: from now on it is no newcomer's
  // to evict.
  if (!context.limiter.finished(connectionSlot)) co_return;
  const Role role = admitted->caller.target.role;
  RoleWork<WebSocket> work{ws,     request,  std::move(*admitted), link, connectionSlot, context, sessions,
                           series, closeHere};
  switch (role) {
    case Role::agent:
      co_await serveAgent(std::move(work), agents);
      break;
    case Role::adbClient:
      co_await serveClientTunnel(std::move(work));
      break;
    case Role::adbAgent:
      co_await serveDeviceTunnel(std::move(work));
      break;
  }
}

// How a connection is ended from outside before its role's session holds it: `stop` at the
// relay's stop, and `evict` when a newer connection takes its place while its handshake is not
// done (see ConnectionLimiter), on the connection's own thread and only if it is still here.
// Both hold while the watch lives.
struct ConnectionWatch {
  SessionSet::Entry stopping;
  std::shared_ptr<std::function<void()>> evicting;
};

ConnectionWatch watchConnection(ConnectionLimiter::Slot& slot, const asio::any_io_executor& executor,
                                SessionSet& sessions, SessionSet::Closer stop, std::function<void()> evict,
                                RelayContext& context) {
  auto evicting = std::make_shared<std::function<void()>>(std::move(evict));
  ConnectionLimiter::Evictor evictor = [executor, weak = std::weak_ptr(evicting),
                                        &metrics = context.metrics] {
    metrics.evicted();
    asio::post(executor, [weak] {
      if (const auto drop = weak.lock()) (*drop)();
    });
  };
  context.limiter.onEvict(slot, std::move(evictor));
  return ConnectionWatch{sessions.add(std::move(stop)), std::move(evicting)};
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(endpoint.port())
                         : address.to_string() + ":" + std::to_string(endpoint.port());
}

// A proxy's connection: the client it names takes the connection's place under the per-address
// limit and in the log. False when the connection is to end.
asio::awaitable<bool> takeProxyHeader(beast::tcp_stream& lowest, std::string& peer,
                                      ConnectionLimiter::Slot& slot, RelayContext& context) {
  lowest.expires_after(context.limiter.handshakeTimeout(context.limits.handshakeTimeout));
  const auto header = co_await readProxyHeader(lowest);
  const std::string proxy = peer.substr(0, peer.rfind(':'));
  if (!header) {
    // Summarised per address like every refusal before an upgrade: a proxy that lost its
    // setting would otherwise fill the log.
    refuseConnection(proxy, Refusal::proxyHeaderMissing, context);
    co_return false;
  }
  // The proxy's own connections (its health checks) name no client.
  if (!header->client) co_return true;
  const auto client = header->client->address();
  peer = endpointText(*header->client);
  if (!context.limiter.addClient(slot, client)) {
    refuseConnection(clientAddress(client, context.limits.connections.ipv6PrefixBits).text,
                     Refusal::connectionLimit, context);
    co_return false;
  }
  co_return true;
}

template <class WebSocket>
asio::awaitable<void> serveStream(WebSocket ws, std::string peer, ConnectionLimiter::Slot& connectionSlot,
                                  RelayContext& context, SessionSet& sessions, AgentWatch& agents,
                                  bool fromProxy) {
  std::shared_ptr<TunnelLink> link;
  // A shutdown drops the connection and ends its tunnel, which ends every wait of this
  // coroutine and of the tunnel's other side.
  EndReason ended;
  // However this connection ends, an error thrown on the way included, its tunnel ends with it:
  // the other side must not wait for it, nor keep its worker from stopping.
  struct EndTunnel {
    std::shared_ptr<TunnelLink>& link;
    // Closing only closes channels and cancels timers: a throw there is a broken invariant, and
    // ending the program is the right answer to it.
    ~EndTunnel() {  // NOLINT(bugprone-exception-escape): see above
      if (link) link->close();
    }
  } const endTunnel{link};
  // (The executor is a named value: GCC 12 destroys a temporary in a co_await's argument list
  // twice.)
  const auto executor = co_await asio::this_coro::executor;
  const auto watch = watchConnection(
      connectionSlot, executor, sessions,
      [&ws, &link, &ended] {
        ended.set("relay-stopped");
        dropConnection(ws);
        if (link) link->close("relay-stopped");
      },
      [&ws] { dropConnection(ws); }, context);
  if (fromProxy && !co_await takeProxyHeader(beast::get_lowest_layer(ws), peer, connectionSlot, context))
    co_return;
  co_await serveUpgrade(ws, link, peer, connectionSlot, context, sessions, agents, ended);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionLimiter::Slot slot, RelayContext& context,
                                      SessionSet& sessions, AgentWatch& agents, asio::ssl::context* tls,
                                      bool fromProxy) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) co_return;
  std::string peer = endpointText(remote);
  if (tls != nullptr) {
    // Until its TLS handshake is done a connection has no stream: it costs its socket, this
    // frame and, once it speaks, what it sent and its handshake's state (see tls_handshake.hpp).
    // Each wait is bounded by the handshake time-out and ends with the relay's stop or an
    // eviction, which close the socket.
    beast::tcp_stream stream(std::move(socket));
    TlsSession session;
    {
      auto& bare = stream.socket();
      const auto closeSocket = [&bare] {
        boost::system::error_code ignored;
        bare.close(ignored);
      };
      const auto watch =
          watchConnection(slot, bare.get_executor(), sessions, closeSocket, closeSocket, context);
      asio::steady_timer silence(bare.get_executor(),
                                 context.limiter.handshakeTimeout(context.limits.handshakeTimeout));
      if (!co_await waitFor(bare, tcp::socket::wait_read, silence)) co_return;
      context.limiter.advance(slot, ConnectionLimiter::Stage::speaking);
      if (fromProxy) {
        if (!co_await takeProxyHeader(stream, peer, slot, context)) co_return;
        fromProxy = false;
      }
      const auto deadline = std::chrono::steady_clock::now() +
                            context.limiter.handshakeTimeout(context.limits.handshakeTimeout);
      const std::function<void()> helloRead = [&context, &slot] {
        context.limiter.advance(slot, ConnectionLimiter::Stage::hello);
      };
      session = co_await handshakeOnSocket(bare, tls->native_handle(), deadline, helloRead);
      if (!session || !bare.is_open()) co_return;
    }
    TlsWebSocket ws(std::move(stream), session.release());
    co_await serveStream(std::move(ws), std::move(peer), slot, context, sessions, agents, fromProxy);
  } else {
    PlainWebSocket ws(std::move(socket));
    co_await serveStream(std::move(ws), std::move(peer), slot, context, sessions, agents, fromProxy);
  }
}

}  // namespace varnwick::relay_server
