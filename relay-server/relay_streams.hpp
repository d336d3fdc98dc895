// The two kinds of WebSocket the relay serves: over TLS, or plain behind a TLS-terminating
// proxy. Sessions are written once for both.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace varnwick::relay_server {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Drops the connection at once: no close frame, no TLS close notification. Every pending
// operation on it then ends with an error.
template <class WebSocket>
void dropConnection(WebSocket& ws) {
  boost::beast::get_lowest_layer(ws).close();
}

}  // namespace varnwick::relay_server
