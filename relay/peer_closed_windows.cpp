// Boost.Asio's header brings in winsock2.h, whose WSAPoll this asks.
#include "relay/peer_closed.hpp"

namespace varnwick::relay {

bool peerHasClosed(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  // Windows reports a reset or an abort as POLLHUP or POLLERR; a plain FIN behind unread data
  // only as readable data, so such a close is seen when the connection is used.
  WSAPOLLFD watched{socket.native_handle(), POLLRDNORM, 0};
  if (WSAPoll(&watched, 1, 0) != 1) return false;
  return (watched.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace varnwick::relay
