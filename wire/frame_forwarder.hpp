// A tunnel's WebSocket frames as they arrive, passed on piece by piece, so that a message of
// any allowed size goes through a small buffer. The relay passes a client's masked frames on
// as the unmasked frames the other side receives; a tunnel end passes the relay's frames on as
// the bytes of their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "wire/websocket_mask.hpp"

namespace varnwick::wire {

class FrameForwarder {
 public:
  // The longest frame header: two bytes, an eight-byte length, a mask key.
  static constexpr std::size_t maxHeaderBytes = 14;

  // In both, a message larger than `maxMessageBytes` (all its frames together) is refused.
  // A client's masked frames, passed on as unmasked frames.
  static FrameForwarder clientFramesAsFrames(std::uint64_t maxMessageBytes) {
    return FrameForwarder(maxMessageBytes, true);
  }
  // Unmasked frames, passed on as the bytes of their messages.
  static FrameForwarder serverFramesAsBytes(std::uint64_t maxMessageBytes) {
    return FrameForwarder(maxMessageBytes, false);
  }

  struct Outcome {
    // Bytes at the front of the input that are done with. What follows them is the start of a
    // frame header that has not fully arrived: offer it again with what comes after it.
    std::size_t used = 0;
    // Payload bytes passed on.
    std::uint64_t payloadBytes = 0;
    // A frame a tunnel does not carry (text, ping, pong, close, masked other than its sender
    // must, reserved bits or opcodes, a message too large): what came before it has been
    // passed on, nothing after.
    bool refused = false;
  };

  // A piece ready for the other side, in order, never empty; it lies inside the input.
  using Emit = std::function<void(std::span<const std::byte>)>;

  // Rewrites the frames in `input` in place and hands each piece to `emit`.
  Outcome forward(std::span<std::byte> input, const Emit& emit);

 private:
  FrameForwarder(std::uint64_t maxMessageBytes, bool fromClient)
      : maxMessageBytes_(maxMessageBytes), fromClient_(fromClient) {}

  // Checks the complete header at the front of `bytes` and starts its frame; returns its size,
  // 0 when it has not fully arrived, or nothing when it is refused.
  std::optional<std::size_t> startFrame(std::span<const std::byte> bytes);
  void unmask(std::span<std::byte> payload);

  std::uint64_t maxMessageBytes_;
  bool fromClient_;                 // masked frames in, frames out; otherwise message bytes out
  std::uint64_t messageBytes_ = 0;  // of the message under way, its frames so far; at most the limit
  std::uint64_t payloadLeft_ = 0;   // of the frame under way
  bool inMessage_ = false;          // a message's last frame has not started yet
  MaskKey maskKey_{};
  std::size_t maskOffset_ = 0;  // where in the key the next payload byte is
};

}  // namespace varnwick::wire
