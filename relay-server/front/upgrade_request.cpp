#include "relay-server/front/upgrade_request.hpp"

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>

#include "base/coroutine.hpp"
#include "wire/unreadable_request.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
// Enough for the rest of any header a client would send; a client that sends more is cut off.
constexpr std::size_t lingerBytes = 256 * 1024;
constexpr auto lingerTime = std::chrono::seconds(2);

}  // namespace

std::optional<Refusal> refuseUnreadRequest(const boost::system::error_code& error, bool requestLineRead) {
  const auto status = statusForUnreadableRequest(error, requestLineRead);
  if (!status) return std::nullopt;
  switch (*status) {
    case 431:
      return Refusal::headerTooLarge;
    case 414:
      return Refusal::targetTooLong;
    case 413:
      return Refusal::bodyGiven;
    default:
      return Refusal::malformedRequest;
  }
}

std::optional<Refusal> refuseRepeatedHeaders(const http::request_header<>& request) {
  if (request.count(http::field::host) > 1) return Refusal::hostRepeated;
  if (request.count(http::field::sec_websocket_key) > 1) return Refusal::keyRepeated;
  return std::nullopt;
}

http::request_header<> unreadRequest() {
  http::request_header<> request;
  request.version(11);
  request.method(http::verb::get);
  return request;
}

asio::awaitable<void> lingerAfterRefusal(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(lingerTime);
  std::array<char, 4096> discarded;
  for (std::size_t drained = 0; drained < lingerBytes;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(discarded), awaitTuple);
    if (error) co_return;
    drained += read;
  }
}

}  // namespace varnwick::relay_server
