/*
 * Accepts through Asio, then releases the descriptor from the temporary socket object, so that
 * object's destructor cannot close it.
 */
#include <unistd.h>

#include "connect/native_socket.hpp"

namespace varnwick::connect {

void closeNativeSocket(NativeSocket socket) { ::close(socket); }

NativeSocket acceptNativeSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
  auto accepted = acceptor.accept(error);
  return error ? noSocket : accepted.release(error);
}

}  // namespace varnwick::connect
