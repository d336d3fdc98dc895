// What a role asks of one tunnel: where it goes at the relay, how its local side opens, what it
// says before the bridge carries the rest, and the role's own log lines for every step.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/error_text.hpp"
#include "relay/relay_connection.hpp"
#include "relay/stream_bridge.hpp"

namespace varnwick::relay {

// The role's lines, each logged as it stands or, where it ends in a colon, followed by the text
// of what failed. An empty line is not logged.
struct TunnelLines {
  std::string relayFailed;     // the relay connection could not be opened
  std::string relayConnected;  // it stands, before the local side opens
  std::string localFailed;     // the local side could not be opened
  std::string localConnected;  // both sides stand
  std::string closed;          // the tunnel has ended
  std::string failed;          // a failure escaped the tunnel's task
  std::string noThread;        // no thread, or no event loop, could carry the tunnel
};

struct TunnelPlan {
  std::string url;
  // Opens the local side on the tunnel's event loop, once its relay connection stands: adopts a
  // connection accepted by the role, or connects to a local server.
  std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(boost::asio::any_io_executor)>
      openLocal;
  // What passes before the bridge carries the rest unchanged, when the role has a say in it:
  // where the bridge goes on from, or nothing when the conversation ended here. Without it the
  // bridge starts at once.
  std::function<boost::asio::awaitable<std::optional<StreamBridge::Resume>>(
      RelayConnection& relay, boost::asio::ip::tcp::socket& local)>
      opening;
  TunnelLines lines;
  // Where the lines go: the role's page log.
  std::function<void(const std::string& line)> log;
};

}  // namespace varnwick::relay
