// The meeting point of one adb-client connection and the adb-agent connection that answers
// it. The two connections may be served by different threads: each one only ever touches its
// own WebSocket, and the two trade messages through these channels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace varnwick::relay_server {

// One direction of a tunnel. A message is handed over only when the far side asks for it, and
// the near side reads its next message only once the far side has written the previous one
// out: at most one message per direction is ever held by the relay.
struct TunnelDirection {
  explicit TunnelDirection(const boost::asio::any_io_executor& executor)
      : messages(executor, 0), written(executor, 1) {}

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, boost::beast::flat_buffer)>
      messages;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> written;
};

struct TunnelLink {
  explicit TunnelLink(const boost::asio::any_io_executor& executor)
      : toDevice(executor), toClient(executor), joined(executor, 1) {}

  // Ends the tunnel for both sides; safe from any thread, any number of times.
  void close() {
    toDevice.messages.close();
    toDevice.written.close();
    toClient.messages.close();
    toClient.written.close();
    joined.close();
  }

  TunnelDirection toDevice;  // from the adb-client connection to the adb-agent connection
  TunnelDirection toClient;
  // The adb-agent side says it has arrived.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> joined;
};

// The text messages an agent connection is asked to send, in order.
using AgentMailbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

}  // namespace varnwick::relay_server
