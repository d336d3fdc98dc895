// Frame passing on its own, both ways it is used: the relay's (client frames in, unmasked
// frames out) and a tunnel end's (the relay's frames in, message bytes out), whatever way the
// bytes are cut into reads.
#include "wire/frame_forwarder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnwick::wire {
namespace {

using Bytes = std::vector<std::byte>;

constexpr std::uint8_t binary = 0x2;
constexpr std::uint8_t continuation = 0x0;
constexpr std::uint64_t maxMessage = 200'000;

struct FrameSpec {
  std::uint8_t opcode = binary;
  bool fin = true;
  std::uint64_t length = 0;
  bool wrongMasking = false;  // masked from the relay, unmasked from a client
  std::uint8_t reserved = 0;  // bits 4-6 of the first byte
  int lengthBytes = -1;       // -1: as few as the length takes
};

std::byte payloadByte(std::uint64_t index) { return std::byte(static_cast<std::uint8_t>(index * 31 + 7)); }

// A frame as a WebSocket peer writes it: a client masks it, the relay does not.
Bytes frame(const FrameSpec& spec, bool masked) {
  Bytes out;
  out.push_back(std::byte((spec.fin ? 0x80 : 0) | spec.reserved | spec.opcode));
  const int lengthBytes = spec.lengthBytes >= 0   ? spec.lengthBytes
                          : spec.length < 126     ? 0
                          : spec.length < 0x10000 ? 2
                                                  : 8;
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  out.push_back(std::byte(maskBit | (lengthBytes == 0 ? spec.length : lengthBytes == 2 ? 126 : 127)));
  for (int i = lengthBytes - 1; i >= 0; --i) out.push_back(std::byte((spec.length >> (8 * i)) & 0xff));
  const std::byte key[4] = {std::byte{0x37}, std::byte{0xfa}, std::byte{0x21}, std::byte{0x3d}};
  if (masked) out.insert(out.end(), key, key + 4);
  for (std::uint64_t i = 0; i < spec.length; ++i)
    out.push_back(payloadByte(i) ^ (masked ? key[i % 4] : std::byte{0}));
  return out;
}

struct Run {
  Bytes out;
  bool refused = false;
  std::uint64_t payloadBytes = 0;
};

// Feeds `input` in reads of `step` bytes, keeping what the forwarder leaves unused, as the
// relay's read buffer does.
Run forwardInSteps(const Bytes& input, std::size_t step, bool fromClient) {
  auto forwarder = fromClient ? FrameForwarder::clientFramesAsFrames(maxMessage)
                              : FrameForwarder::serverFramesAsBytes(maxMessage);
  Run run;
  Bytes pending;
  for (std::size_t at = 0; at < input.size() && !run.refused; at += step) {
    const auto end = std::min(input.size(), at + step);
    pending.insert(pending.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(end));
    const auto outcome = forwarder.forward(pending, [&run](std::span<const std::byte> piece) {
      EXPECT_FALSE(piece.empty());
      run.out.insert(run.out.end(), piece.begin(), piece.end());
    });
    EXPECT_LE(pending.size() - outcome.used,
              outcome.refused ? pending.size() : FrameForwarder::maxHeaderBytes);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(outcome.used));
    run.refused = outcome.refused;
    run.payloadBytes += outcome.payloadBytes;
  }
  return run;
}

struct StreamCase {
  const char* name;
  std::vector<FrameSpec> frames;
};

void PrintTo(const StreamCase& value, std::ostream* out) { *out << value.name; }

class CarriedFrames : public ::testing::TestWithParam<StreamCase> {};

// What a sender writes and what passes on from it, frame after frame.
struct Stream {
  explicit Stream(bool fromClient) : fromClient(fromClient) {}

  bool fromClient;
  Bytes input;
  Bytes expected;

  // A frame that passes: unmasked from a client, reduced to its payload from the relay.
  void addCarried(const FrameSpec& spec) {
    append(input, frame(spec, fromClient));
    if (fromClient) {
      append(expected, frame(spec, false));
    } else {
      for (std::uint64_t i = 0; i < spec.length; ++i) expected.push_back(payloadByte(i));
    }
  }
  // A frame that is refused: nothing of it passes.
  void addRefused(const FrameSpec& spec) { append(input, frame(spec, fromClient != spec.wrongMasking)); }

  std::string where(std::size_t step) const {
    return (fromClient ? "from a client, reads of " : "from the relay, reads of ") + std::to_string(step);
  }

 private:
  static void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
};

TEST_P(CarriedFrames, PassOnWholeHoweverTheReadsFall) {
  for (const bool fromClient : {true, false}) {
    Stream stream(fromClient);
    std::uint64_t payload = 0;
    for (const auto& spec : GetParam().frames) {
      stream.addCarried(spec);
      payload += spec.length;
    }
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{4096}, stream.input.size()}) {
      const auto run = forwardInSteps(stream.input, step, fromClient);
      const std::string where = stream.where(step);
      EXPECT_FALSE(run.refused) << where;
      EXPECT_EQ(run.payloadBytes, payload) << where;
      EXPECT_TRUE(run.out == stream.expected) << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CarriedFrames,
    ::testing::Values(
        StreamCase{"EmptyMessage", {{binary, true, 0}}},
        StreamCase{"ShortLengths", {{binary, true, 1}, {binary, true, 125}}},
        StreamCase{"TwoByteLengths", {{binary, true, 126}, {binary, true, 16 * 1024}, {binary, true, 65535}}},
        StreamCase{"EightByteLength", {{binary, true, 65536}, {binary, true, 3}}},
        StreamCase{"FragmentedMessage",
                   {{binary, false, 100}, {continuation, false, 0}, {continuation, true, 70000}}},
        StreamCase{"MessageOfExactlyTheLimit", {{binary, false, maxMessage - 1}, {continuation, true, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  FrameSpec refused;
  bool afterStartedMessage = false;  // a first fragment of 10 bytes comes before
};

void PrintTo(const RefusalCase& value, std::ostream* out) { *out << value.name; }

class RefusedFrames : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedFrames, EndTheStreamAfterWhatCameBefore) {
  for (const bool fromClient : {true, false}) {
    Stream stream(fromClient);
    stream.addCarried({binary, true, 300});
    if (GetParam().afterStartedMessage) stream.addCarried({binary, false, 10});
    stream.addRefused(GetParam().refused);
    for (const std::size_t step : {std::size_t{1}, stream.input.size()}) {
      const auto run = forwardInSteps(stream.input, step, fromClient);
      const std::string where = stream.where(step);
      EXPECT_TRUE(run.refused) << where;
      EXPECT_TRUE(run.out == stream.expected) << where << ": " << run.out.size() << " bytes passed on";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrames,
    ::testing::Values(RefusalCase{"Text", {0x1, true, 4}}, RefusalCase{"Close", {0x8, true, 2}},
                      RefusalCase{"Ping", {0x9, true, 0}}, RefusalCase{"Pong", {0xa, true, 0}},
                      RefusalCase{"PingInsideAMessage", {0x9, true, 0}, true},
                      RefusalCase{"ReservedOpcode", {0x3, true, 1}},
                      RefusalCase{"WronglyMasked", {binary, true, 5, true}},
                      RefusalCase{"ReservedBit", {binary, true, 5, false, 0x40}},
                      RefusalCase{"ContinuationWithoutStart", {continuation, true, 5}},
                      RefusalCase{"NewMessageBeforeTheLastEnded", {binary, true, 5}, true},
                      RefusalCase{"LongFormForAShortLength", {binary, true, 100, false, 0, 2}},
                      RefusalCase{"EightBytesForATwoByteLength", {binary, true, 1000, false, 0, 8}},
                      RefusalCase{"OversizedFrame", {binary, true, maxMessage + 1}},
                      RefusalCase{"OversizedAcrossFragments", {continuation, true, maxMessage - 9}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnwick::wire
