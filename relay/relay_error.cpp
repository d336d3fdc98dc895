#include "relay/relay_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/error_text.hpp"

namespace varnwick::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::string describeRelayError(const boost::system::error_code& error) {
  if (error == websocket::error::closed) return "Connection closed normally";
  // Any websocket code yields the category to compare with; closed belongs to it too, so it has to
  // be caught above.
  if (error.category() == websocket::make_error_code(websocket::error::closed).category()) {
    if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow) {
      return "Space limit exceeded: " + error.message();
    }
    return "WebSocket protocol error: " + error.message();
  }
  // The peer went away in the middle of an exchange: a transport failure, not a parse failure.
  if (error == beast::http::error::end_of_stream || error == beast::http::error::partial_message ||
      error == asio::ssl::error::stream_truncated) {
    // Returning here keeps these codes from the category tests below, which would label them HTTP
    // format or TLS errors.
    return "IO error: " + error.message();
  }
  if (error.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
    return "HTTP format error: " + error.message();
  }
  if (error.category() == asio::error::get_ssl_category() ||
      error.category() == asio::ssl::error::get_stream_category()) {
    return "TLS error: " + error.message();
  }
  // Everything else lands here, such as a refused connection or a failed name lookup.
  return "IO error: " + describeError(error);
}

}  // namespace varnwick::relay
