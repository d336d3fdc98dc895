// The two kinds of WebSocket the relay serves: over TLS, or plain behind a TLS-terminating
// proxy. Sessions are written once for both.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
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

// The stream's socket, taken out of it and served by `executor`'s thread; closed when that
// fails. `ws` is left closed.
template <class WebSocket>
boost::asio::ip::tcp::socket takeSocket(WebSocket& ws, const boost::asio::any_io_executor& executor) {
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
  return moved;
}

// The same connection, its TLS session included, served from now on by `executor`'s thread.
// Only between operations: after the upgrade request has been read and before it is answered,
// when nothing is buffered in either direction. `ws` is left closed.
template <class WebSocket>
WebSocket moveConnection(WebSocket& ws, const boost::asio::any_io_executor& executor) {
  auto moved = takeSocket(ws, executor);
  if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
    SSL* session = ws.next_layer().next_layer().native_handle();
    // The new stream owns a reference of its own; the old one lets go of its own when it goes.
    SSL_up_ref(session);
    return WebSocket(std::move(moved), session);
  } else {
    return WebSocket(std::move(moved));
  }
}

struct FreeTlsSession {
  void operator()(SSL* session) const { SSL_free(session); }
};

// A connection taken from below its WebSocket stream for good, to be driven by hand: its
// socket, and its TLS session (null when plain) with the records its stream's TLS layer had
// read ahead, which the session reads first.
struct DetachedConnection {
  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<SSL, FreeTlsSession> tls;
};

// Only between operations, once the upgrade is answered: the WebSocket library holds nothing
// it has read and not handed over. `ws` is left closed and may go, with all it holds.
template <class WebSocket>
DetachedConnection detachConnection(WebSocket& ws, const boost::asio::any_io_executor& executor) {
  if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
    SSL* session = ws.next_layer().next_layer().native_handle();
    // The records read ahead wait in the stream's BIO pair, which goes with the stream: they
    // move to a memory BIO of the session's own.
    BIO* ahead = BIO_new(BIO_s_mem());
    if (ahead == nullptr) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws).socket().close(ignored);
      return {boost::asio::ip::tcp::socket(executor), nullptr};
    }
    if (BIO* pair = SSL_get_rbio(session)) {
      char held[4096];
      int count = 0;
      while ((count = BIO_read(pair, held, sizeof held)) > 0) BIO_write(ahead, held, count);
    }
    SSL_up_ref(session);
    SSL_set_bio(session, ahead, ahead);
    return {takeSocket(ws, executor), std::unique_ptr<SSL, FreeTlsSession>(session)};
  } else {
    return {takeSocket(ws, executor), nullptr};
  }
}

}  // namespace varnwick::relay_server
