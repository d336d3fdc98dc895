// The local entry: a loopback listener whose every accepted connection becomes a client tunnel.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error_text.hpp"
#include "control/control_state.hpp"
#include "relay/relay_endpoint.hpp"

namespace varnwick::connect {

// A bound, listening, non-blocking socket together with the io_context it belongs to, so that
// it can be opened inside the start request and handed whole to the accept thread.
class ListeningSocket {
 public:
  ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  // Returns as soon as a connection waits to be accepted, or after `limit` when none does.
  void awaitCaller(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
};

// How opening the entry failed: binding and listening, or the switch to non-blocking mode. The
// start request words the two differently.
struct EntryError {
  enum class Step { bind, nonBlocking } step;
  std::string text;
};

// Binds and listens on `endpoint` with a backlog of 128, then switches to non-blocking mode.
boost::system::result<std::unique_ptr<ListeningSocket>, EntryError> openLocalEntry(
    const boost::asio::ip::tcp::endpoint& endpoint);

struct TunnelSettings {
  relay::RelayEndpoint relay;
  std::string token;
  std::uint16_t remotePort = 0;
};

// The accept thread's body. Accepts without blocking while connect mode runs, waiting at most
// 60 ms for a caller between looks at the running flag, and starts one client tunnel thread per
// connection. Ends when connect mode is found stopped or accepting fails, closing the entry.
void runLocalEntry(std::unique_ptr<ListeningSocket> entry, const TunnelSettings& settings,
                   const control::ControlState& state);

}  // namespace varnwick::connect
