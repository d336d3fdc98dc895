#include "relay-server/protocol/agent_frames.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "wire/frame_header.hpp"

namespace varnwick::relay_server {

namespace {

namespace bits = wire::frame_header;
constexpr std::uint64_t maxControlPayload = 125;

enum Opcode : unsigned { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xa };

unsigned opcodeOf(AgentFrames::Kind kind) {
  switch (kind) {
    case AgentFrames::Kind::text:
      return text;
    case AgentFrames::Kind::binary:
      return binary;
    case AgentFrames::Kind::ping:
      return ping;
    case AgentFrames::Kind::pong:
      return pong;
    case AgentFrames::Kind::close:
      return close;
  }
  return binary;
}

}  // namespace

bool AgentFrames::feed(std::span<const std::byte> bytes, const OnFrame& onFrame) {
  while (!broken_ && !bytes.empty()) {
    if (!inFrame_) {
      // A header is at most 14 bytes: taken a byte at a time until it is whole.
      header_[headerBytes_++] = bytes.front();
      bytes = bytes.subspan(1);
      const int taken = startFrame();
      if (taken < 0) broken_ = true;
      if (taken > 0 && payloadLeft_ == 0) endFrame(onFrame);
      continue;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, bytes.size()));
    std::string& into = opcode_ >= close ? control_ : message_;
    const auto start = into.size();
    into.append(reinterpret_cast<const char*>(bytes.data()), count);
    wire::applyMask(std::as_writable_bytes(std::span(into)).subspan(start), maskKey_, maskOffset_);
    maskOffset_ = (maskOffset_ + count) % bits::maskKeyBytes;
    payloadLeft_ -= count;
    bytes = bytes.subspan(count);
    if (payloadLeft_ == 0) endFrame(onFrame);
  }
  return !broken_;
}

int AgentFrames::startFrame() {
  if (headerBytes_ < 2) return 0;
  const std::byte first = header_[0];
  const std::byte second = header_[1];
  // No extension is agreed, and a client masks every frame.
  if ((first & bits::reserved) != std::byte{0} || (second & bits::mask) == std::byte{0}) return -1;
  const std::size_t size = 2 + bits::lengthBytes(second) + bits::maskKeyBytes;
  if (headerBytes_ < size) return 0;
  const auto framed = bits::payloadLength(std::span(header_, headerBytes_));
  if (!framed) return -1;
  const std::uint64_t length = *framed;

  const bool final = (first & bits::fin) != std::byte{0};
  const auto opcode = std::to_integer<unsigned>(first & bits::opcode);
  if (opcode >= close) {
    if (opcode > pong || !final || length > maxControlPayload || (opcode == close && length == 1)) return -1;
    control_.clear();
  } else if (opcode == continuation) {
    if (!inMessage_) return -1;
  } else if (opcode == text || opcode == binary) {
    if (inMessage_) return -1;
    inMessage_ = true;
    messageKind_ = opcode == text ? Kind::text : Kind::binary;
    message_.clear();
  } else {
    return -1;
  }
  if (opcode < close && length > maxMessageBytes_ - message_.size()) return -1;

  inFrame_ = true;
  finalFrame_ = final;
  opcode_ = opcode;
  payloadLeft_ = length;
  std::copy_n(header_ + size - bits::maskKeyBytes, bits::maskKeyBytes, maskKey_.begin());
  maskOffset_ = 0;
  headerBytes_ = 0;
  return static_cast<int>(size);
}

void AgentFrames::endFrame(const OnFrame& onFrame) {
  inFrame_ = false;
  if (opcode_ >= close) {
    const Kind kind = opcode_ == close ? Kind::close : opcode_ == ping ? Kind::ping : Kind::pong;
    onFrame(Frame{kind, std::exchange(control_, {})});
  } else if (finalFrame_) {
    inMessage_ = false;
    // Handed over whole: an idle connection keeps no message's room.
    onFrame(Frame{messageKind_, std::exchange(message_, {})});
  }
}

std::string closeAnswerPayload(std::string_view payload) {
  // A close of one byte never gets here: the frame reader refuses it.
  if (payload.size() < 2) return {};
  const unsigned code =
      (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  const unsigned answer = bits::isSendableCloseCode(code) ? code : bits::protocolErrorCloseCode;
  return {static_cast<char>(answer >> 8), static_cast<char>(answer & 0xff)};
}

std::string agentFrame(AgentFrames::Kind kind, std::string_view payload) {
  std::array<std::byte, bits::maxBytes> header;
  const std::size_t headerBytes = bits::writeHeader(header, opcodeOf(kind), payload.size());
  std::string frame;
  frame.reserve(headerBytes + payload.size());
  frame.append(reinterpret_cast<const char*>(header.data()), headerBytes);
  frame.append(payload);
  return frame;
}

}  // namespace varnwick::relay_server
