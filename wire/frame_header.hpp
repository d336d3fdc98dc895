// What the WebSocket protocol says of a frame header, for the code that reads frames itself:
// the bits of its first two bytes, the size of a client's mask key, and its payload length.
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
  for (const auto byte : header.subspan(2, extra)) length = (length << 8) | std::to_integer<std::uint64_t>(byte);
  if ((extra == 2 && length < 126) || (extra == 8 && (length < 0x10000 || length >> 63))) return std::nullopt;
  return length;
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
