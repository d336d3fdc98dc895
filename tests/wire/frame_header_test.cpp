// The frame headers the program and the relay write themselves, against the examples of the
// WebSocket protocol's own text and read back by the reader both sides use.
#include "wire/frame_header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "wire/websocket_mask.hpp"

namespace varnwick::wire {
namespace {

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (const auto value : values) out.push_back(std::byte(value));
  return out;
}

std::vector<std::byte> written(unsigned opcode, std::uint64_t length, std::span<const std::byte> key = {}) {
  std::array<std::byte, frame_header::maxBytes> header{};
  const auto size = frame_header::writeHeader(header, opcode, length, key);
  EXPECT_EQ(size, frame_header::headerBytes(length, !key.empty()));
  return {header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size)};
}

TEST(FrameHeader, WritesTheProtocolsOwnExamples) {
  // "Hello" as one unmasked text frame, masked with 37 fa 21 3d, a 256-byte and a 64 KiB
  // binary message in one unmasked frame each.
  const MaskKey key{std::byte{0x37}, std::byte{0xfa}, std::byte{0x21}, std::byte{0x3d}};
  EXPECT_EQ(written(0x1, 5), bytes({0x81, 0x05}));
  EXPECT_EQ(written(0x1, 5, key), bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}));
  EXPECT_EQ(written(frame_header::binaryOpcode, 256), bytes({0x82, 0x7e, 0x01, 0x00}));
  EXPECT_EQ(written(frame_header::binaryOpcode, 65536),
            bytes({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

TEST(FrameHeader, EveryLengthReadsBackInTheFewestBytesAndTheKeyFollowsIt) {
  const MaskKey key{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  for (const std::uint64_t length :
       {0ull, 1ull, 125ull, 126ull, 0xffffull, 0x10000ull, 0xffffffffull, 1ull << 62}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (masked ? " masked" : ""));
      const auto header =
          written(0x9, length, masked ? std::span<const std::byte>(key) : std::span<const std::byte>());
      EXPECT_EQ(header[0] & frame_header::fin, frame_header::fin);
      EXPECT_EQ(std::to_integer<unsigned>(header[0] & frame_header::opcode), 0x9u);
      EXPECT_EQ(header[1] & frame_header::mask, masked ? frame_header::mask : std::byte{0});
      // The reader refuses any length not written in as few bytes as it takes.
      EXPECT_EQ(frame_header::payloadLength(header), length);
      const auto lengthEnd = 2 + frame_header::lengthBytes(header[1]);
      EXPECT_EQ(header.size(), lengthEnd + (masked ? frame_header::maskKeyBytes : 0));
      if (masked)
        EXPECT_TRUE(
            std::equal(key.begin(), key.end(), header.begin() + static_cast<std::ptrdiff_t>(lengthEnd)));
    }
  }
}

}  // namespace
}  // namespace varnwick::wire
