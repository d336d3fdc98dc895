// Whether the far end of a connection has closed it, asked without reading: a connection opened
// ahead holds the relay's session tickets unread, so a read would take them instead.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace varnwick::relay {

// True when the peer has ended its side of `socket` (its FIN or a reset came) or the socket is
// not open; false while it is open, and where the platform cannot tell.
bool peerHasClosed(boost::asio::ip::tcp::socket& socket);

}  // namespace varnwick::relay
