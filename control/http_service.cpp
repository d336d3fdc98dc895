#include "control/http_service.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <memory>
#include <thread>

#include "control/listener_options.hpp"
#include "control/request_guard.hpp"

namespace varnwick::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t headerBytesLimit = 16 * 1024;
constexpr std::size_t readBufferBytes = 64 * 1024;

std::optional<std::string_view> headerOf(const http::fields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->value();
}

template <class Request>
http::response<http::string_body> toResponse(Reply reply, const Request& request, bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                             request.version()};
  response.set(http::field::content_type, reply.contentType);
  response.keep_alive(keepAlive);
  response.content_length(reply.body.size());
  // A HEAD answer tells the length of the body it leaves out.
  if (request.method() != http::verb::head) response.body() = std::move(reply.body);
  return response;
}

Reply tooLargeReply() {
  return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：请求过大"})", 413);
}

void reportFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "control service: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "control service: unknown failure\n";
  }
}

// Answers a request that is refused before its body was read, then closes. Closing a socket
// that still holds unread bytes makes the kernel send a reset, which can destroy the answer
// before the client has read it; so whatever the client still sends is read and dropped until
// it closes its side or the linger time runs out.
asio::awaitable<void> refuseAndClose(beast::tcp_stream& stream, Reply reply,
                                     const http::request_header<>& request, const ServiceLimits& limits) {
  auto response = toResponse(std::move(reply), request, false);
  stream.expires_after(limits.writeTimeout);
  auto [writeError, written] = co_await http::async_write(stream, response, awaitableTuple);
  if (writeError) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(limits.lingerTimeout);
  std::array<char, 16 * 1024> discarded;
  for (;;) {
    auto [readError, read] = co_await stream.async_read_some(asio::buffer(discarded), awaitableTuple);
    if (readError) co_return;
  }
}

// One of the service's connection places, taken when a connection is accepted and given back
// when its coroutine ends, however it ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  ConnectionSlot(ConnectionSlot&& other) noexcept : open_(std::move(other.open_)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::size_t> open_;
};

asio::awaitable<void> serveConnection(tcp::socket socket, const Routes& routes, ServiceLimits limits,
                                      std::uint16_t port, [[maybe_unused]] ConnectionSlot slot) {
  beast::tcp_stream stream(std::move(socket));
  // The parser moves body bytes out as they come, so the buffer only ever holds a header, a
  // chunk's size line or a pipelined request. Its bound matters for the chunk lines: the parser
  // sets no limit on their extensions and would otherwise buffer all a client sends.
  beast::flat_buffer buffer(readBufferBytes);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(headerBytesLimit);
    // The parser would fail the header itself on a declared length above its body limit and
    // leave nothing to answer; the length is judged below instead, once the sender is allowed.
    parser.body_limit(boost::none);

    stream.expires_after(limits.readTimeout);
    auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, awaitableTuple);
    if (headerError) co_return;  // the client left, stalled or spoke no HTTP
    const auto& header = parser.get();

    std::optional<Reply> early = refuseForeignRequest(
        {headerOf(header, "Host"), headerOf(header, "Origin"), headerOf(header, "Sec-Fetch-Site")}, port);
    if (!early && parser.content_length() && *parser.content_length() > limits.maxBodyBytes) {
      early = tooLargeReply();
    }
    if (early) {
      co_await refuseAndClose(stream, std::move(*early), header, limits);
      co_return;
    }
    // A transfer coding other than chunked last leaves the body's end unknown: guessing it would
    // read the rest of the connection as further requests, so the connection is dropped.
    if (header.count(http::field::transfer_encoding) && !parser.chunked()) co_return;
    // A chunked body has no declared length; it is cut off as soon as it grows past the limit.
    parser.body_limit(limits.maxBodyBytes);

    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, header.version()};
      stream.expires_after(limits.writeTimeout);
      auto [continueError, continueBytes] = co_await http::async_write(stream, proceed, awaitableTuple);
      if (continueError) co_return;
    }

    stream.expires_after(limits.readTimeout);
    auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, awaitableTuple);
    if (bodyError == http::error::body_limit) {
      co_await refuseAndClose(stream, tooLargeReply(), parser.get(), limits);
      co_return;
    }
    // A body cut short by the client is handled with what arrived; anything else ends the
    // connection.
    const bool cutShort = bodyError == http::error::partial_message;
    if (bodyError && !cutShort) co_return;

    const auto& request = parser.get();
    Reply reply = routes.handle(std::string_view(request.method_string()), std::string_view(request.target()),
                                request.body());
    auto response = toResponse(std::move(reply), request, request.keep_alive() && !cutShort);
    stream.expires_after(limits.writeTimeout);
    auto [writeError, written] = co_await http::async_write(stream, response, awaitableTuple);
    if (writeError || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, const Routes& routes,
                                        ServiceLimits limits) {
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Shared with the connections, which may outlive this loop when the service stops.
  const auto open = std::make_shared<std::size_t>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitableTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors or memory: the same error would come straight back, so give the
      // open connections a moment to finish instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(awaitableTuple);
      continue;
    }
    if (*open >= limits.maxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   serveConnection(std::move(socket), routes, limits, port, ConnectionSlot(open)), reportFailure);
  }
}

}  // namespace

ControlService::ControlService(Routes routes, ServiceLimits limits)
    : routes_(std::move(routes)), limits_(limits) {}

Result<tcp::endpoint> ControlService::open(const tcp::endpoint& endpoint) {
  beast::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) error = prepareListener(acceptor_);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return ErrorText{describeError(error)};
  }
  return acceptor_.local_endpoint();
}

void ControlService::run() {
  asio::co_spawn(io_, acceptConnections(acceptor_, routes_, limits_), reportFailure);
  io_.run();
}

void ControlService::stop() {
  asio::post(io_, [this] { io_.stop(); });
}

void startControlServiceThread(const tcp::endpoint& endpoint, Routes routes) {
  std::thread([endpoint, routes = std::move(routes)]() mutable {
    ControlService service(std::move(routes));
    if (auto opened = service.open(endpoint); !opened) {
      std::cerr << "local UI error: " << opened.error().text << '\n' << std::flush;
      return;
    }
    service.run();
  }).detach();
}

}  // namespace varnwick::control
