#include <unistd.h>

#include "connect/native_socket.hpp"

namespace varnwick::connect {

void closeNativeSocket(NativeSocket socket) { ::close(socket); }

}  // namespace varnwick::connect
