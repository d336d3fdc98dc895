#include <poll.h>

#include "relay/peer_closed.hpp"

namespace varnwick::relay {

bool peerHasClosed(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  pollfd watched{socket.native_handle(), 0, 0};
#ifdef POLLRDHUP
  // Set once the peer's FIN has come, whatever unread data is ahead of it.
  watched.events = POLLRDHUP;
  const short closedEvents = POLLRDHUP | POLLHUP | POLLERR;
#else
  const short closedEvents = POLLHUP | POLLERR;
#endif
  if (poll(&watched, 1, 0) != 1) return false;
  return (watched.revents & closedEvents) != 0;
}

}  // namespace varnwick::relay
