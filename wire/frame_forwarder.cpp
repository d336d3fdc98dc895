#include "wire/frame_forwarder.hpp"

#include <algorithm>
#include <cstring>

#include "wire/frame_header.hpp"

namespace varnwick::wire {

namespace {

namespace bits = frame_header;
constexpr std::byte continuationFrame{0x0};
constexpr std::byte binaryFrame{0x2};

}  // namespace

FrameForwarder::Outcome FrameForwarder::forward(std::span<std::byte> input, const Emit& emit) {
  Outcome outcome;
  while (outcome.used < input.size()) {
    auto rest = input.subspan(outcome.used);
    std::size_t outHeader = 0;
    if (payloadLeft_ == 0) {
      const auto header = startFrame(rest);
      if (!header) {
        outcome.refused = true;
        return outcome;
      }
      if (*header == 0) return outcome;
      // A client's header leaves without its mask key: moved up to end where the key ended,
      // it goes with the payload as one piece. Otherwise only the payload goes on.
      const std::size_t skipped = fromClient_ ? bits::maskKeyBytes : *header;
      if (fromClient_) {
        outHeader = *header - bits::maskKeyBytes;
        std::memmove(rest.data() + bits::maskKeyBytes, rest.data(), outHeader);
        rest[bits::maskKeyBytes + 1] &= ~bits::mask;
      }
      rest = rest.subspan(skipped);
      outcome.used += skipped;
    }
    const auto available =
        static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, rest.size() - outHeader));
    if (fromClient_) unmask(rest.subspan(outHeader, available));
    if (outHeader + available > 0) emit(rest.first(outHeader + available));
    payloadLeft_ -= available;
    outcome.payloadBytes += available;
    outcome.used += outHeader + available;
  }
  return outcome;
}

std::optional<std::size_t> FrameForwarder::startFrame(std::span<const std::byte> bytes) {
  if (bytes.size() < 2) return 0;
  const std::byte first = bytes[0];
  const std::byte second = bytes[1];
  // No extension is agreed, only clients mask, and a tunnel carries binary messages only.
  if ((first & bits::reserved) != std::byte{0} || ((second & bits::mask) != std::byte{0}) != fromClient_)
    return std::nullopt;
  const std::byte opcode = first & bits::opcode;
  if (opcode == binaryFrame ? inMessage_ : (opcode != continuationFrame || !inMessage_)) return std::nullopt;

  const std::size_t size = 2 + bits::lengthBytes(second) + (fromClient_ ? bits::maskKeyBytes : 0);
  if (bytes.size() < size) return 0;
  const auto framed = bits::payloadLength(bytes);
  if (!framed) return std::nullopt;
  const std::uint64_t length = *framed;
  // Between messages nothing is counted, so a new message starts from zero.
  if (length > maxMessageBytes_ - messageBytes_) return std::nullopt;
  inMessage_ = (first & bits::fin) == std::byte{0};
  messageBytes_ = inMessage_ ? messageBytes_ + length : 0;
  payloadLeft_ = length;
  if (fromClient_) std::memcpy(maskKey_.data(), bytes.data() + size - bits::maskKeyBytes, bits::maskKeyBytes);
  maskOffset_ = 0;
  return size;
}

void FrameForwarder::unmask(std::span<std::byte> payload) {
  applyMask(payload, maskKey_, maskOffset_);
  maskOffset_ = (maskOffset_ + payload.size()) % maskKey_.size();
}

}  // namespace varnwick::wire
