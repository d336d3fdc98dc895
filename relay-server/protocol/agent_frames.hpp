// The WebSocket frames of an agent connection, read and written below the WebSocket library,
// so that an idle agent connection holds no buffer of that library's. An agent sends its
// register, pongs and at its end a close; anything else it sends is read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "wire/websocket_mask.hpp"

namespace varnwick::relay_server {

// The agent's masked frames as they arrive, in pieces of any size.
class AgentFrames {
 public:
  enum class Kind { text, binary, ping, pong, close };
  // A whole message (its frames joined), or a control frame, unmasked.
  struct Frame {
    Kind kind;
    std::string payload;
  };
  using OnFrame = std::function<void(Frame&&)>;

  // A message larger than `maxMessageBytes`, all its frames together, breaks the connection.
  explicit AgentFrames(std::size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

  // Hands every frame that is complete to `onFrame`, in order. False once the peer broke the
  // protocol (an unmasked frame, reserved bits or opcodes, a control frame that is fragmented
  // or above 125 bytes, a continuation out of place, a length not in its shortest form) or
  // sent a message above the limit: what came before was handed over, nothing after is read.
  bool feed(std::span<const std::byte> bytes, const OnFrame& onFrame);

 private:
  // Takes the header at the front of `header_` once it is complete: 0 while it is not,
  // -1 when it breaks the protocol, otherwise its size.
  int startFrame();
  void endFrame(const OnFrame& onFrame);

  std::size_t maxMessageBytes_;
  bool broken_ = false;
  // The header under way: up to two bytes, an eight-byte length and a mask key.
  std::byte header_[14];
  std::size_t headerBytes_ = 0;
  bool inFrame_ = false;  // the header is taken, its payload is coming
  bool finalFrame_ = false;
  unsigned opcode_ = 0;
  std::uint64_t payloadLeft_ = 0;
  wire::MaskKey maskKey_{};
  std::size_t maskOffset_ = 0;
  // The data message under way (its kind, with its frames so far) and a control frame's payload.
  bool inMessage_ = false;
  Kind messageKind_ = Kind::binary;
  std::string message_;
  std::string control_;
};

// The payload of the close frame that answers an agent's close with `payload`: its status code
// sent back, or 1002 (protocol error) for a code no peer may send; nothing for a close without
// one.
std::string closeAnswerPayload(std::string_view payload);

// A frame as the relay sends it to an agent: unmasked, in one piece.
std::string agentFrame(AgentFrames::Kind kind, std::string_view payload);

}  // namespace varnwick::relay_server
