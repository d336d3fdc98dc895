// A socket handed between threads as the system's own handle: how such a handle is closed, and
// the value that stands for none. Each platform has its own file for taking and closing one.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace varnwick::connect {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// -1 on POSIX systems, INVALID_SOCKET on Windows, where Asio wraps the handle in a class of its
// own that converts to and from the system's socket type.
inline const NativeSocket noSocket = static_cast<NativeSocket>(-1);

void closeNativeSocket(NativeSocket socket);

// Takes one waiting connection off the listener as a handle that no event loop holds, for the
// tunnel thread's own loop to adopt; `noSocket` and the error when none could be taken.
NativeSocket acceptNativeSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

}  // namespace varnwick::connect
