#include <winsock2.h>

#include "connect/native_socket.hpp"

namespace varnwick::connect {

void closeNativeSocket(NativeSocket socket) { ::closesocket(socket); }

}  // namespace varnwick::connect
