// The relay's view of a tunnel's bytes: the WebSocket frames one side sends, rewritten as the
// frames the other side receives. A client's frames arrive masked and leave unmasked, passed on
// piece by piece as they arrive, so a message of any allowed size goes through a small buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace varnwick::relay_server {

class FrameForwarder {
 public:
  // The longest frame header a client sends: two bytes, an eight-byte length, the mask key.
  static constexpr std::size_t maxHeaderBytes = 14;

  // A message larger than `maxMessageBytes` (all its frames together) is refused.
  explicit FrameForwarder(std::uint64_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

  struct Outcome {
    // Bytes at the front of the input that are done with. What follows them is the start of a
    // frame header that has not fully arrived: offer it again with what comes after it.
    std::size_t used = 0;
    // Payload bytes passed on.
    std::uint64_t payloadBytes = 0;
    // A frame a tunnel does not carry (text, ping, pong, close, unmasked, reserved bits or
    // opcodes, a message too large): what came before it has been passed on, nothing after.
    bool refused = false;
  };

  // A piece ready for the other side, in order; it lies inside the input.
  using Emit = std::function<void(std::span<const std::byte>)>;

  // Rewrites the frames in `input` in place and hands each piece to `emit`.
  Outcome forward(std::span<std::byte> input, const Emit& emit);

 private:
  // Checks the complete header at the front of `bytes` and starts its frame; returns its size,
  // 0 when it has not fully arrived, or nothing when it is refused.
  std::optional<std::size_t> startFrame(std::span<const std::byte> bytes);
  void unmask(std::span<std::byte> payload);

  std::uint64_t maxMessageBytes_;
  std::uint64_t messageBytes_ = 0;  // of the message under way, its frames so far; at most the limit
  std::uint64_t payloadLeft_ = 0;   // of the frame under way
  bool inMessage_ = false;          // a message's last frame has not started yet
  std::array<std::byte, 4> maskKey_{};
  std::size_t maskOffset_ = 0;      // where in the key the next payload byte is
};

}  // namespace varnwick::relay_server
