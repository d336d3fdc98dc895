// What an agent sends the relay after its upgrade, taken apart frame by frame. The input's first
// byte chooses the size of the pieces the rest arrives in: the frames handed over, and whether
// the stream broke, never depend on how the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay-server/protocol/agent_frames.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "wire/frame_header.hpp"

namespace {

using varnwick::relay_server::AgentFrames;

struct Outcome {
  std::vector<std::pair<AgentFrames::Kind, std::string>> frames;
  bool kept = true;
};

Outcome feedInPieces(std::span<const std::byte> bytes, std::size_t piece) {
  AgentFrames parser(4096);
  Outcome outcome;
  const auto take = [&outcome](AgentFrames::Frame&& frame) {
    // A control frame carries at most 125 bytes, a message at most the limit.
    FUZZ_CHECK(frame.payload.size() <= (frame.kind >= AgentFrames::Kind::ping ? 125u : 4096u));
    // A close is answered with no code or with one that a peer may send.
    if (frame.kind == AgentFrames::Kind::close) {
      const std::string answer = varnwick::relay_server::closeAnswerPayload(frame.payload);
      FUZZ_CHECK(answer.empty() == (frame.payload.size() < 2));
      if (!answer.empty()) {
        FUZZ_CHECK(answer.size() == 2);
        const unsigned code =
            (static_cast<unsigned char>(answer[0]) << 8) | static_cast<unsigned char>(answer[1]);
        FUZZ_CHECK(varnwick::wire::frame_header::isSendableCloseCode(code));
      }
    }
    outcome.frames.emplace_back(frame.kind, std::move(frame.payload));
  };
  for (std::size_t at = 0; at < bytes.size() && outcome.kept; at += piece) {
    outcome.kept = parser.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)), take);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  const auto whole = feedInPieces(bytes, bytes.size() + 1);
  const auto cut = feedInPieces(bytes, piece);
  FUZZ_CHECK(whole.kept == cut.kept);
  FUZZ_CHECK(whole.frames == cut.frames);
  return 0;
}
