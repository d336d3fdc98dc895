// The agent's frames as the relay takes them apart: whole messages and control frames in
// order, whatever pieces they arrive in, and the end of reading at the first broken frame.
#include "relay-server/protocol/agent_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnwick::relay_server {
namespace {

using Kind = AgentFrames::Kind;
// The parser's message limit in these tests: the 3000-byte message fits under it, and the two
// cases above the limit exceed it by exactly one byte.
constexpr std::size_t limit = 4096;

// A client's frame: `first` is its first byte (FIN, reserved bits, opcode); the length is
// written in `lengthBytes` (0, 2 or 8 extra bytes), masked unless told otherwise.
std::string clientFrame(unsigned first, const std::string& payload, int lengthBytes = -1,
                        bool masked = true) {
  // Left at -1, the shortest form is chosen: 125 bytes need no extra length bytes, 126 need two,
  // 65536 need eight. Passing 2 or 8 for a short payload builds the overlong lengths that must be
  // refused.
  if (lengthBytes < 0) lengthBytes = payload.size() < 126 ? 0 : payload.size() < 0x10000 ? 2 : 8;
  std::string frame(1, static_cast<char>(first));
  const char mask = masked ? '\x80' : '\0';
  if (lengthBytes == 0) {
    frame += static_cast<char>(mask | static_cast<char>(payload.size()));
  } else {
    // The marks 126 and 127 say that the real length follows in 2 or 8 bytes.
    frame += static_cast<char>(mask | (lengthBytes == 2 ? 126 : 127));
    // Highest byte first: 3000 is 0x0bb8, so shift 8 writes 0x0b and shift 0 writes 0xb8.
    for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8)
      frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  // The key holds no zero byte, so the string built from the literal keeps all four bytes. The
  // payload is XORed with them in turn, so "p" (0x70) goes out as 0x62.
  const std::string key = "\x12\x34\x56\x78";
  if (masked) frame += key;
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return frame;
}

// What one run handed over, in order; `kept` turns false once the parser reports a broken stream,
// and the frames from before that stay.
struct Seen {
  std::vector<AgentFrames::Frame> frames;
  bool kept = true;
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once).
Seen feed(const std::string& bytes, std::size_t piece = 0) {
  // A fresh parser for each run, so a half-read message cannot leak from one piece size into the
  // next.
  AgentFrames frames(limit);
  Seen seen;
  const auto take = [&seen](AgentFrames::Frame&& frame) { seen.frames.push_back(std::move(frame)); };
  const auto all = std::as_bytes(std::span(bytes));
  for (std::size_t at = 0; at < all.size() && seen.kept;) {
    // The last piece is cut to what is left, since a subspan reaching past the end is undefined:
    // 10 bytes in pieces of 7 go in as 7 and 3.
    const auto size = piece == 0 ? all.size() : std::min(piece, all.size() - at);
    seen.kept = frames.feed(all.subspan(at, size), take);
    at += size;
  }
  return seen;
}

std::string describe(const Seen& seen) {
  std::string text = seen.kept ? "kept:" : "broken:";
  for (const auto& frame : seen.frames)
    text += " " + std::to_string(static_cast<int>(frame.kind)) + "=" + frame.payload;
  return text;
}

TEST(AgentFrames, GivesWholeMessagesAndControlFramesInOrderWhateverPiecesTheyComeIn) {
  const std::string big(3000, 'r');
  // The pong sits between the two fragments of "binary", so it must come out before the joined
  // message. The close payload is split into two literals because the "b" of "bye" would otherwise
  // be read as part of the hex escape.
  const std::string stream = clientFrame(0x81, R"({"type":"register"})") + clientFrame(0x89, "p") +
                             clientFrame(0x02, "bin") + clientFrame(0x8a, "") + clientFrame(0x80, "ary") +
                             clientFrame(0x81, big) + clientFrame(0x81, "") +
                             clientFrame(0x88,
                                         "\x03\xe8"
                                         "bye");
  // Pieces of one byte cut inside every header, length and key; pieces of 100 spread the big
  // message over many calls.
  for (const std::size_t piece : {0, 1, 3, 7, 100}) {
    const auto seen = feed(stream, piece);
    ASSERT_TRUE(seen.kept) << "pieces of " << piece;
    const std::vector<std::pair<Kind, std::string>> expected{{Kind::text, R"({"type":"register"})"},
                                                             {Kind::ping, "p"},
                                                             {Kind::pong, ""},
                                                             {Kind::binary, "binary"},
                                                             {Kind::text, big},
                                                             {Kind::text, ""},
                                                             {Kind::close,
                                                              "\x03\xe8"
                                                              "bye"}};
    // Must stop the test on a mismatch, because the loop below indexes both lists up to the
    // expected size.
    ASSERT_EQ(seen.frames.size(), expected.size()) << describe(seen);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(seen.frames[i].kind, expected[i].first) << "frame " << i << ", pieces of " << piece;
      EXPECT_EQ(seen.frames[i].payload, expected[i].second) << "frame " << i << ", pieces of " << piece;
    }
  }
}

struct BrokenCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters and
  // digits.
  const char* name;
  std::string bytes;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BrokenCase& value, std::ostream* out) { *out << value.name; }

class AgentFramesBroken : public ::testing::TestWithParam<BrokenCase> {};

// What came before the broken frame is handed over; the broken frame and all after it are not.
TEST_P(AgentFramesBroken, StopsReadingAtTheBrokenFrame) {
  const std::string before = clientFrame(0x81, "first");
  // The valid frame at the end would show up as a second one if reading went on after the break.
  const auto seen = feed(before + GetParam().bytes + clientFrame(0x81, "after"));
  EXPECT_FALSE(seen.kept) << describe(seen);
  // Exactly one also means that an unfinished message, such as the "a" fragment in
  // MessageInsideMessage, is not handed over.
  ASSERT_EQ(seen.frames.size(), 1u) << describe(seen);
  EXPECT_EQ(seen.frames[0].payload, "first");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AgentFramesBroken,
    ::testing::Values(BrokenCase{"Unmasked", clientFrame(0x81, "x", -1, false)},
                      BrokenCase{"ReservedBit", clientFrame(0xc1, "x")},
                      BrokenCase{"ReservedOpcode", clientFrame(0x83, "x")},
                      BrokenCase{"ReservedControlOpcode", clientFrame(0x8b, "x")},
                      BrokenCase{"FragmentedPing", clientFrame(0x09, "x")},
                      BrokenCase{"PingAbove125Bytes", clientFrame(0x89, std::string(126, 'p'))},
                      BrokenCase{"CloseOfOneByte", clientFrame(0x88, "\x03")},
                      BrokenCase{"ContinuationWithoutMessage", clientFrame(0x80, "x")},
                      BrokenCase{"MessageInsideMessage", clientFrame(0x01, "a") + clientFrame(0x81, "b")},
                      BrokenCase{"MessageAboveTheLimit", clientFrame(0x81, std::string(limit + 1, 'm'))},
                      BrokenCase{"FragmentsAboveTheLimit",
                                 clientFrame(0x01, std::string(limit, 'm')) + clientFrame(0x80, "m")},
                      BrokenCase{"LongLengthForShortPayload", clientFrame(0x81, "x", 2)},
                      BrokenCase{"EightByteLengthBelow64KiB", clientFrame(0x81, "x", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentFrames, TheRelaysFramesAreUnmaskedWithTheShortestLength) {
  EXPECT_EQ(agentFrame(Kind::text, "hi"), std::string("\x81\x02hi"));
  // The length is given because the text holds a zero byte, where a plain literal would end.
  EXPECT_EQ(agentFrame(Kind::ping, ""), std::string("\x89\x00", 2));
  EXPECT_EQ(agentFrame(Kind::close, "\x03\xe8"), std::string("\x88\x02\x03\xe8"));
  const std::string medium(300, 'm');
  EXPECT_EQ(agentFrame(Kind::text, medium), std::string("\x81\x7e\x01\x2c") + medium);
  const std::string large(70000, 'l');
  // Ten header bytes: two, then the eight-byte length, where 70000 is 0x011170.
  std::string largeFrame("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10);
  largeFrame.append(large);
  EXPECT_EQ(agentFrame(Kind::binary, large), largeFrame);
}

}  // namespace
}  // namespace varnwick::relay_server
