// Carries one TCP stream's bytes over one relay connection, both ways, until either side stops.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "relay/relay_connection.hpp"
#include "wire/frame_forwarder.hpp"
#include "wire/websocket_mask.hpp"

namespace varnwick::wire {
class WirePipe;
}

namespace varnwick::relay {

// Local to relay: each TCP read (up to 16 KiB) becomes one binary message, flushed before the
// next read. Relay to local: each binary message is written whole to TCP, in order. Any other
// message, a ping included, ends the bridge, and so does the end of either side; the other
// direction is then abandoned where it stands. Keep the object where the tunnel's task keeps
// its state: the 16 KiB buffer lives inside it.
class StreamBridge {
 public:
  static constexpr std::size_t chunkBytes = 16 * 1024;

  // Where a tunnel that read the start of the relay's stream itself left it (see
  // relay/tunnel_stream.hpp): the connection's bytes already taken, the frame bytes read and not
  // yet passed on, and where they stand in the relay's frames.
  struct Resume {
    wire::WirePipe* wire;
    std::vector<std::byte> arrived;
    wire::FrameForwarder frames;
  };

  StreamBridge(boost::asio::ip::tcp::socket socket, RelayConnection relay,
               std::optional<Resume> resume = std::nullopt);
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;
  // Releases whatever release() has not.
  ~StreamBridge();

  // Completes when the first direction ends, for whatever reason; the outcome is not reported.
  // Run it once.
  boost::asio::awaitable<void> run();

  // After the caller's closing log line: shuts down the TCP sending side (the local peer reads
  // end of stream), closes the socket, then drops the relay connection without a close frame.
  void release();

 private:
  // A client frame's longest header for one chunk: two bytes, a two-byte length, the mask key.
  static constexpr std::size_t frameHeaderBytes = 8;

  boost::asio::awaitable<void> localToRelay(wire::WirePipe& local, wire::WirePipe& wire);
  boost::asio::awaitable<void> relayToLocal(wire::WirePipe& wire, std::vector<std::byte> arrived,
                                            std::optional<wire::FrameForwarder> resumed);
  // A fresh, unpredictable key for each frame, as clients must use; false when none can be had.
  bool nextMaskKey(wire::MaskKey& key);
  // Writes all of `pieces` to the local socket; false when it failed.
  boost::asio::awaitable<bool> writeLocal(std::vector<boost::asio::const_buffer>& pieces);

  boost::asio::ip::tcp::socket socket_;
  RelayConnection relay_;
  std::optional<Resume> resume_;
  // A chunk read from the local side, with room in front for its frame header.
  std::array<std::byte, frameHeaderBytes + chunkBytes> frame_{};
  std::array<std::byte, 64 * sizeof(wire::MaskKey)> maskKeys_{};
  std::span<const std::byte> unusedMaskKeys_;
  bool released_ = false;
};

}  // namespace varnwick::relay
