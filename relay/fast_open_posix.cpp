#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "relay/fast_open.hpp"

namespace varnwick::relay {

void allowFastOpen(boost::asio::ip::tcp::socket& socket) {
  // With this option connect() returns at once when a cookie is known, and the first write
  // sends the SYN with its bytes; otherwise connect() runs the usual handshake and asks for one.
  const int on = 1;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
}

}  // namespace varnwick::relay
