/*
 * Each admin connection runs one coroutine: it reads a request, starts a common response, fills it
 * in by method and path, writes it and goes round again while the client keeps the connection
 * open. Metrics text is rendered from the accounts, and the status JSON is built from a snapshot
 * of each account. A failed or timed-out read or write ends the coroutine.
 */
#include "relay-server/server/admin_listener.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/coroutine.hpp"
#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Status 200 is only the starting value: serveAdmin overrides it for a wrong method or path.
http::response<http::string_body> answer(const http::request<http::empty_body>& request) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::server, "varnwick-relay");
  response.set(http::field::cache_control, "no-store");
  // This flag decides whether serveAdmin reads another request after the answer.
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace

std::string statusJson(const TokenAccounts& accounts) {
  auto tokens = nlohmann::json::array();
  for (const auto& account : accounts.all()) {
    // One copy feeds both lists, so a token's devices and tunnels come from the same snapshot.
    const auto snapshot = account->snapshot();
    auto devices = nlohmann::json::array();
    for (const auto& agent : snapshot.agents) {
      devices.push_back({{"id", agent.deviceId}, {"port", agent.port}, {"since", utcText(agent.since)}});
    }
    auto tunnels = nlohmann::json::array();
    for (const auto& tunnel : snapshot.tunnels) {
      tunnels.push_back({{"deviceId", tunnel.deviceId},
                         {"port", tunnel.port},
                         {"since", utcText(tunnel.since)},
                         {"bytesToDevice", tunnel.toDevice},
                         {"bytesToClient", tunnel.toClient}});
    }
    tokens.push_back(
        {{"name", snapshot.name}, {"devices", std::move(devices)}, {"tunnels", std::move(tunnels)}});
  }
  // Device ids come from the network: anything that is not valid UTF-8 is replaced.
  return nlohmann::json{{"tokens", std::move(tokens)}}.dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace) +
         "\n";
}

asio::awaitable<void> serveAdmin(asio::ip::tcp::socket socket, const TokenAccounts& accounts,
                                 RelayMetrics& metrics, SessionSet& sessions, AdminLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream and so destroyed before it, because the callback refers to the
  // stream.
  const auto entry = sessions.add([&stream] { stream.socket().close(); });
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes one message, so each round needs a new one. The buffer stays outside the loop
    // because it may already hold the start of the next request. With empty_body, a request that
    // carries a body fails the read.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    stream.expires_after(limits.readTimeout);
    auto [readError, readSize] = co_await http::async_read(stream, buffer, parser, awaitTuple);
    if (readError) co_return;
    const auto request = parser.release();
    auto response = answer(request);
    const std::string_view target = request.target();
    // Without a '?' find returns npos and the whole target is kept; "/status?x=1" becomes
    // "/status".
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response.result(http::status::method_not_allowed);
      response.set(http::field::allow, "GET, HEAD");
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "only GET\n";
    } else if (path == "/metrics") {
      response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response.body() = metrics.render(accounts);
    } else if (path == "/status") {
      response.set(http::field::content_type, "application/json");
      response.body() = statusJson(accounts);
    } else {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "not found: /metrics and /status are served here\n";
    }
    // Content-Length is set from the body here, so this must come before the body is cleared: a
    // HEAD answer then states the length that GET would send.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    // A client that pipelines requests and never reads the answers holds its slot no longer.
    stream.expires_after(limits.writeTimeout);
    auto [writeError, written] = co_await http::async_write(stream, response, awaitTuple);
    if (writeError || !response.keep_alive()) co_return;
  }
}

}  // namespace varnwick::relay_server
