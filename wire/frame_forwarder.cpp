#include "wire/frame_forwarder.hpp"

#include <algorithm>
#include <cstring>

#include "wire/frame_bits.hpp"

namespace varnwick::wire {

namespace {

constexpr std::byte finBit = frame_bits::fin;
constexpr std::byte reservedBits = frame_bits::reserved;
constexpr std::byte opcodeBits = frame_bits::opcode;
constexpr std::byte maskBit = frame_bits::mask;
constexpr std::byte continuationFrame{0x0};
constexpr std::byte binaryFrame{0x2};
constexpr std::size_t maskKeyBytes = frame_bits::maskKeyBytes;

std::uint64_t bigEndian(std::span<const std::byte> bytes) {
  std::uint64_t value = 0;
  for (const auto byte : bytes) value = (value << 8) | std::to_integer<std::uint64_t>(byte);
  return value;
}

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
      const std::size_t skipped = fromClient_ ? maskKeyBytes : *header;
      if (fromClient_) {
        outHeader = *header - maskKeyBytes;
        std::memmove(rest.data() + maskKeyBytes, rest.data(), outHeader);
        rest[maskKeyBytes + 1] &= ~maskBit;
      }
      rest = rest.subspan(skipped);
      outcome.used += skipped;
    }
    const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, rest.size() - outHeader));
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
  if ((first & reservedBits) != std::byte{0} || ((second & maskBit) != std::byte{0}) != fromClient_) return std::nullopt;
  const std::byte opcode = first & opcodeBits;
  if (opcode == binaryFrame ? inMessage_ : (opcode != continuationFrame || !inMessage_)) return std::nullopt;

  const auto shortLength = std::to_integer<std::uint64_t>(second & ~maskBit);
  const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
  const std::size_t size = 2 + lengthBytes + (fromClient_ ? maskKeyBytes : 0);
  if (bytes.size() < size) return 0;
  const std::uint64_t length = lengthBytes == 0 ? shortLength : bigEndian(bytes.subspan(2, lengthBytes));
  // A length is written in as few bytes as it takes, and fits in 63 bits.
  if ((lengthBytes == 2 && length < 126) || (lengthBytes == 8 && (length < 0x10000 || length >> 63))) {
    return std::nullopt;
  }
  // Between messages nothing is counted, so a new message starts from zero.
  if (length > maxMessageBytes_ - messageBytes_) return std::nullopt;
  inMessage_ = (first & finBit) == std::byte{0};
  messageBytes_ = inMessage_ ? messageBytes_ + length : 0;
  payloadLeft_ = length;
  if (fromClient_) std::memcpy(maskKey_.data(), bytes.data() + size - maskKeyBytes, maskKeyBytes);
  maskOffset_ = 0;
  return size;
}

void FrameForwarder::unmask(std::span<std::byte> payload) {
  applyMask(payload, maskKey_, maskOffset_);
  maskOffset_ = (maskOffset_ + payload.size()) % maskKey_.size();
}

}  // namespace varnwick::wire
