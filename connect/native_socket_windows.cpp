#include <winsock2.h>

#include "connect/native_socket.hpp"

namespace varnwick::connect {

void closeNativeSocket(NativeSocket socket) { ::closesocket(socket); }

// Asio ties every socket it accepts to its completion port and lets go of one only through
// FileReplaceCompletionInformation, which Wine does not implement: there release() fails with
// WSAEOPNOTSUPP. A socket taken by accept() itself belongs to no port until the tunnel adopts it.
NativeSocket acceptNativeSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
  const SOCKET accepted = ::accept(acceptor.native_handle(), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    error.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
  } else {
    error.clear();
  }
  return accepted;
}

}  // namespace varnwick::connect
