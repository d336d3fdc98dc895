// The relay's half of a TLS handshake, run on the bare socket before the connection gets its
// WebSocket stream. That stream's TLS layer carries about 70 KiB of buffers from the moment it
// is made (two record buffers and a BIO pair), which a connection that never finishes its
// handshake should not hold: here the ClientHello is read whole into a buffer the size of what
// has arrived, the session is made only then, each flight OpenSSL writes is sent at once and its
// copy let go, and once the ClientHello is used up OpenSSL reads straight from the socket. A
// half-open connection holds its handshake state and nothing more; a trickling one holds the
// bytes it sent.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "relay-server/transport/streams.hpp"

namespace varnwick::relay_server {

using TlsSession = std::unique_ptr<SSL, FreeTlsSession>;

// Waits for `what` on `socket` until `timer` expires; false on the time-out, a closed socket (a
// stop, an eviction) or an error.
boost::asio::awaitable<bool> waitFor(boost::asio::ip::tcp::socket& socket,
                                     boost::asio::ip::tcp::socket::wait_type what,
                                     boost::asio::steady_timer& timer);

// The established session, ready to be taken over by a TLS stream on `socket`; null when the
// handshake failed, timed out at `deadline` or the socket was closed (a stop, an eviction).
// `helloRead` is told once the first record has arrived whole, before any work on it.
boost::asio::awaitable<TlsSession> handshakeOnSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::function<void()>& helloRead);

}  // namespace varnwick::relay_server
