// A tunnel's relay connection read and written as the byte stream it carries, a piece at a time,
// for a tunnel that looks at the start of that stream itself before the StreamBridge carries the
// rest: the payloads of the relay's binary messages in order, whatever their boundaries, and
// each piece sent as one binary message. It works on the connection's bytes as the bridge does,
// and hands them over to it where it stopped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_connection.hpp"
#include "relay/stream_bridge.hpp"
#include "wire/frame_forwarder.hpp"
#include "wire/websocket_mask.hpp"

namespace varnwick::relay {

class TunnelStream {
 public:
  // Takes the connection's bytes; usable() is false when they could not be taken (the
  // connection has gone).
  explicit TunnelStream(RelayConnection& relay);
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  bool usable() const { return wire_ != nullptr; }

  // Appends to `into` what has arrived of the stream, waiting for at least one byte (at most one
  // read's worth: 64 KiB). False when the relay side ended, failed, or sent a message other than
  // binary, which ends a tunnel as it ends the bridge.
  boost::asio::awaitable<bool> receive(std::string& into);

  // Sends `bytes` (not empty) as one binary message, complete once written to the connection.
  boost::asio::awaitable<bool> send(std::string_view bytes);

  // Where the stream stands, for the bridge to go on from; nothing may be used here afterwards.
  StreamBridge::Resume handOver();

 private:
  wire::WirePipe* wire_ = nullptr;
  // Frame bytes read and not yet passed on: at most the start of a header after a receive.
  std::vector<std::byte> frames_;
  std::size_t filled_ = 0;
  wire::FrameForwarder forwarder_;
  bool ended_ = false;
};

}  // namespace varnwick::relay
