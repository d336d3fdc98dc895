#include "control/http_service.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <memory>
#include <thread>

#include "base/coroutine.hpp"
#include "control/listener_options.hpp"
#include "control/request_guard.hpp"
#include "wire/unreadable_request.hpp"

namespace varnwick::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr std::uint32_t headerBytesLimit = 16 * 1024;
constexpr std::size_t readBufferBytes = 64 * 1024;

std::optional<std::string_view> headerOf(const http::fields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->value();
}

template <class Request>
http::response<http::string_body> toResponse(Reply reply, const Request& request, bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
  response.set(http::field::content_type, reply.contentType);
  response.keep_alive(keepAlive);
  response.content_length(reply.body.size());
  // A HEAD answer tells the length of the body it leaves out.
  if (request.method() != http::verb::head) response.body() = std::move(reply.body);
  return response;
}

Reply tooLargeReply() { return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：请求过大"})", 413); }

Reply badRequestReply() {
  return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：请求无效"})", 400);
}

// The answer to a request the parser gave up on, by the status it deserves.
Reply unreadableReply(unsigned status) {
  switch (status) {
    case 413:
      return tooLargeReply();
    case 414:
      return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：请求地址过长"})", 414);
    case 431:
      return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：请求头过大"})", 431);
    default:
      return badRequestReply();
  }
}

// The headers that say who sent a request. Nothing when one of them comes twice: which of the
// two counts would be a guess, and a guess the other site could steer.
std::optional<RequestOrigin> senderOf(const http::fields& fields, std::string_view target) {
  for (const auto name : {http::field::host, http::field::origin}) {
    if (fields.count(name) > 1) return std::nullopt;
  }
  if (fields.count("Sec-Fetch-Site") > 1) return std::nullopt;
  const auto types = fields.equal_range(http::field::content_type);
  const bool oneType = types.first != types.second && std::next(types.first) == types.second;
  return RequestOrigin{headerOf(fields, "Host"), headerOf(fields, "Origin"),
                       headerOf(fields, "Sec-Fetch-Site"), runsAction(target),
                       oneType && isJsonContentType(types.first->value())};
}

// Answers a request that is refused before its body was read, then closes. Closing a socket
// that still holds unread bytes makes the kernel send a reset, which can destroy the answer
// before the client has read it; so whatever the client still sends is read and dropped until
// it closes its side, or the linger time or the linger bytes run out.
asio::awaitable<void> refuseAndClose(beast::tcp_stream& stream, Reply reply,
                                     const http::request_header<>& request, const ServiceLimits& limits) {
  auto response = toResponse(std::move(reply), request, false);
  stream.expires_after(limits.writeTimeout);
  auto [writeError, written] = co_await http::async_write(stream, response, awaitTuple);
  if (writeError) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(limits.lingerTimeout);
  std::array<char, 16 * 1024> discarded;
  for (std::size_t drained = 0; drained < limits.lingerBytes;) {
    auto [readError, read] = co_await stream.async_read_some(asio::buffer(discarded), awaitTuple);
    if (readError) co_return;
    drained += read;
  }
}

// Stands for a request whose header could not be read, in the answer to it.
http::request_header<> unreadRequest() {
  http::request_header<> request;
  request.version(11);
  request.method(http::verb::get);
  return request;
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
    auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, awaitTuple);
    if (headerError) {
      // A client that left or stalled is dropped; one that broke the syntax learns why.
      // The parser keeps the target once it has read the request line, which is never empty.
      const auto status = statusForUnreadableRequest(headerError, !parser.get().target().empty());
      if (status) co_await refuseAndClose(stream, unreadableReply(*status), unreadRequest(), limits);
      co_return;
    }
    const auto& header = parser.get();

    const auto sender = senderOf(header, std::string_view(header.target()));
    std::optional<Reply> early = sender ? refuseForeignRequest(*sender, port) : badRequestReply();
    if (!early && parser.content_length() && *parser.content_length() > limits.maxBodyBytes) {
      early = tooLargeReply();
    }
    if (early) {
      co_await refuseAndClose(stream, std::move(*early), header, limits);
      co_return;
    }
    // A transfer coding other than chunked last leaves the body's end unknown: guessing it would
    // read the rest of the connection as further requests, so the connection ends after the
    // refusal.
    if (header.count(http::field::transfer_encoding) && !parser.chunked()) {
      co_await refuseAndClose(stream, badRequestReply(), header, limits);
      co_return;
    }
    // A chunked body has no declared length; it is cut off as soon as it grows past the limit.
    parser.body_limit(limits.maxBodyBytes);

    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, header.version()};
      stream.expires_after(limits.writeTimeout);
      auto [continueError, continueBytes] = co_await http::async_write(stream, proceed, awaitTuple);
      if (continueError) co_return;
    }

    stream.expires_after(limits.readTimeout);
    auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, awaitTuple);
    // A body cut short by the client is handled with what arrived; a broken one is refused; a
    // client that stalled or failed is dropped.
    const bool cutShort = bodyError == http::error::partial_message;
    if (bodyError && !cutShort) {
      if (const auto status = statusForUnreadableRequest(bodyError, true)) {
        co_await refuseAndClose(stream, unreadableReply(*status), parser.get(), limits);
      }
      co_return;
    }

    const auto& request = parser.get();
    Reply reply = routes.handle(std::string_view(request.method_string()), std::string_view(request.target()),
                                request.body());
    auto response = toResponse(std::move(reply), request, request.keep_alive() && !cutShort);
    stream.expires_after(limits.writeTimeout);
    auto [writeError, written] = co_await http::async_write(stream, response, awaitTuple);
    if (writeError || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, const Routes& routes, ServiceLimits limits) {
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Shared with the connections, which may outlive this loop when the service stops.
  const auto open = std::make_shared<std::size_t>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors or memory: the same error would come straight back, so give the
      // open connections a moment to finish instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(awaitTuple);
      continue;
    }
    if (*open >= limits.maxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   serveConnection(std::move(socket), routes, limits, port, ConnectionSlot(open)),
                   printFailure("control service"));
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
  asio::co_spawn(io_, acceptConnections(acceptor_, routes_, limits_), printFailure("control service"));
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
