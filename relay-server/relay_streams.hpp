// The two kinds of WebSocket the relay serves: over TLS, or plain behind a TLS-terminating
// proxy. Sessions are written once for both.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <type_traits>

#include "wire/frame_tls_stream.hpp"

namespace varnwick::relay_server {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket = boost::beast::websocket::stream<wire::FrameTlsStream<boost::beast::tcp_stream>>;

// Drops the connection at once: no close frame, no TLS close notification. Every pending
// operation on it then ends with an error.
template <class WebSocket>
void dropConnection(WebSocket& ws) {
  boost::beast::get_lowest_layer(ws).close();
}

// The same connection, its TLS session included, served from now on by `executor`'s thread.
// Only between operations: after the upgrade request has been read and before it is answered,
// when nothing is buffered in either direction. `ws` is left closed.
template <class WebSocket>
WebSocket moveConnection(WebSocket& ws, const boost::asio::any_io_executor& executor) {
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  boost::system::error_code error;
  const auto protocol = socket.local_endpoint(error).protocol();
  const auto handle = error ? -1 : socket.release(error);
  boost::asio::ip::tcp::socket moved(executor);
  if (!error) moved.assign(protocol, handle, error);
  if (error) {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (handle >= 0 && !moved.is_open()) ::close(handle);
  }
  if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
    SSL* session = ws.next_layer().next_layer().native_handle();
    // The new stream owns a reference of its own; the old one lets go of its own when it goes.
    SSL_up_ref(session);
    return WebSocket(std::move(moved), session);
  } else {
    return WebSocket(std::move(moved));
  }
}

}  // namespace varnwick::relay_server
