// The bits of a WebSocket frame's first two header bytes, and the size of a client's mask key.
#pragma once

#include <cstddef>

namespace varnwick::wire::frame_bits {

inline constexpr std::byte fin{0x80};
inline constexpr std::byte reserved{0x70};
inline constexpr std::byte opcode{0x0f};
inline constexpr std::byte mask{0x80};
inline constexpr std::size_t maskKeyBytes = 4;

}  // namespace varnwick::wire::frame_bits
