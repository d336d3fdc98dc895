// TCP Fast Open on the program's relay connections: once the relay has handed this machine a
// cookie, the next connection's first bytes (the TLS ClientHello) ride in its SYN, which saves
// the round trip of TCP's handshake. The kernel falls back to a plain handshake by itself when
// it holds no cookie or a path drops such SYNs.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace varnwick::relay {

// Asks for fast open on `socket`, open and not yet connected; where the platform cannot, the
// connection opens as before. Never fails.
void allowFastOpen(boost::asio::ip::tcp::socket& socket);

}  // namespace varnwick::relay
