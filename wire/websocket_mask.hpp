// The XOR mask a WebSocket client puts over its payloads, applied (or taken off) in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace varnwick::wire {

using MaskKey = std::array<std::byte, 4>;

// `offset` is where in the payload `bytes` starts, for a payload handled in pieces.
inline void applyMask(std::span<std::byte> bytes, const MaskKey& key, std::size_t offset) {
  // Eight bytes at a time, the key turned to where this piece starts.
  std::array<std::byte, 8> pattern;
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = key[(offset + i) % key.size()];
  std::uint64_t word;
  std::memcpy(&word, pattern.data(), sizeof word);
  std::size_t index = 0;
  // Four words per step, which the compiler turns into vector instructions.
  for (; index + 4 * sizeof word <= bytes.size(); index += 4 * sizeof word) {
    std::uint64_t data[4];
    std::memcpy(data, bytes.data() + index, sizeof data);
    for (auto& each : data) each ^= word;
    std::memcpy(bytes.data() + index, data, sizeof data);
  }
  for (; index + sizeof word <= bytes.size(); index += sizeof word) {
    std::uint64_t data;
    std::memcpy(&data, bytes.data() + index, sizeof data);
    data ^= word;
    std::memcpy(bytes.data() + index, &data, sizeof data);
  }
  for (; index < bytes.size(); ++index) bytes[index] ^= pattern[index % pattern.size()];
}

}  // namespace varnwick::wire
