// What the WebSocket protocol says of a frame header, for the code that reads or writes frames
// itself: the bits of its first two bytes, the size of a client's mask key, and its payload
// length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varnwick::wire::frame_header {

inline constexpr std::byte fin{0x80};
inline constexpr std::byte reserved{0x70};
inline constexpr std::byte opcode{0x0f};
inline constexpr std::byte mask{0x80};
inline constexpr std::size_t maskKeyBytes = 4;
// The opcode of a binary message's first frame.
inline constexpr unsigned binaryOpcode = 0x2;
// The most a header takes: its first two bytes, eight of length and a mask key.
inline constexpr std::size_t maxBytes = 2 + 8 + maskKeyBytes;

// How many bytes after the first two hold the payload length: 0, 2 or 8.
constexpr std::size_t lengthBytes(std::byte second) {
  const auto shortLength = std::to_integer<unsigned>(second & ~mask);
  return shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
}

// The payload length of the header at the front of `header`, which holds at least its first
// 2 + lengthBytes bytes. Nothing when the length is not written in as few bytes as it takes or
// does not fit in 63 bits.
inline std::optional<std::uint64_t> payloadLength(std::span<const std::byte> header) {
  const std::size_t extra = lengthBytes(header[1]);
  if (extra == 0) return std::to_integer<std::uint64_t>(header[1] & ~mask);
  std::uint64_t length = 0;
  for (const auto byte : header.subspan(2, extra))
    length = (length << 8) | std::to_integer<std::uint64_t>(byte);
  if ((extra == 2 && length < 126) || (extra == 8 && (length < 0x10000 || length >> 63))) return std::nullopt;
  return length;
}

// The size of the header of a frame of `payloadLength` bytes, with a mask key or without.
constexpr std::size_t headerBytes(std::uint64_t payloadLength, bool masked) {
  const std::size_t length = payloadLength < 126 ? 0 : payloadLength <= 0xffff ? 2 : 8;
  return 2 + length + (masked ? maskKeyBytes : 0);
}

// Writes at the front of `out` (at least headerBytes() long) the header of a frame that ends its
// message, with `opcode` and the length in as few bytes as it takes, then `maskKey` when one is
// given (a client's frames carry one). The number of bytes written.
inline std::size_t writeHeader(std::span<std::byte> out, unsigned opcode, std::uint64_t payloadLength,
                               std::span<const std::byte> maskKey = {}) {
  out[0] = fin | std::byte(opcode & 0x0f);
  const std::byte maskBit = maskKey.empty() ? std::byte{0} : mask;
  std::size_t at = 2;
  if (payloadLength < 126) {
    out[1] = maskBit | std::byte(payloadLength);
  } else {
    const std::size_t extra = payloadLength <= 0xffff ? 2 : 8;
    out[1] = maskBit | std::byte(extra == 2 ? 126 : 127);
    for (std::size_t index = 0; index < extra; ++index)
      out[at++] = std::byte((payloadLength >> (8 * (extra - 1 - index))) & 0xff);
  }
  for (const auto byte : maskKey) out[at++] = byte;
  return at;
}

// A status code that a peer may send in a close frame: those the protocol defines for use,
// 1000 to 1003 and 1007 to 1014, and those kept for libraries and applications, 3000 to 4999.
// 1004 to 1006 and 1015 are never sent, and the rest is reserved.
constexpr bool isSendableCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The close code that answers a close frame whose status code is not sendable.
inline constexpr unsigned protocolErrorCloseCode = 1002;

}  // namespace varnwick::wire::frame_header
