#include "relay/refused_upgrade.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <string_view>

namespace varnwick::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Answer {
  unsigned status = 0;
  std::string reason;  // as the relay wrote it
  std::string body;    // decoded (chunks joined), at most refusalBodyBytes
  bool done = false;   // the whole message has been read
};

// The answer's header and the start of its body, parsed as the WebSocket library parses it; nothing
// while the header is incomplete or malformed.
std::optional<Answer> parseAnswer(std::span<const std::byte> received) {
  http::response_parser<http::buffer_body> parser;
  parser.eager(true);
  // Only the start of the body is kept, whatever length the answer announces.
  parser.body_limit(boost::none);
  std::array<char, refusalBodyBytes> body{};
  auto& room = parser.get().body();
  room.data = body.data();
  room.size = body.size();
  room.more = true;
  asio::const_buffer rest(received.data(), received.size());
  boost::system::error_code error;
  // Ends when the bytes run out, the body's room is full, or the answer is malformed.
  while (rest.size() > 0 && !parser.is_done()) {
    const auto used = parser.put(rest, error);
    rest += used;
    if (error || used == 0) break;
  }
  if (!parser.is_header_done()) return std::nullopt;
  Answer answer;
  answer.status = parser.get().result_int();
  answer.reason = std::string(parser.get().reason());
  answer.body.assign(body.data(), body.size() - room.size);
  answer.done = parser.is_done();
  return answer;
}

bool isRefusal(const std::optional<Answer>& answer) { return answer && answer->status != 101; }

std::size_t continuationBytes(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// Printable UTF-8 of one line: control characters (C0, DEL, C1, the Unicode line separators) and
// bytes that are not UTF-8 become "?", except a character cut short by the end of `text`, which
// is left out; tabs become spaces; spaces at either end are trimmed.
std::string printableLine(std::string_view text) {
  std::string line;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      line += lead == '\t' ? ' ' : (lead < 0x20 || lead == 0x7F) ? '?' : static_cast<char>(lead);
      ++at;
      continue;
    }
    const std::size_t more = continuationBytes(lead);
    char32_t point = lead & (0x3F >> more);
    std::size_t length = 1;
    while (length <= more && at + length < text.size() && (text[at + length] & 0xC0) == 0x80) {
      point = (point << 6) | (text[at + length] & 0x3F);
      ++length;
    }
    if (more > 0 && length <= more && at + length == text.size()) break;  // cut short by the end
    const bool whole = more > 0 && length == more + 1;
    const bool shortest =
        !(more == 2 && point < 0x800) && !(more == 3 && (point < 0x10000 || point > 0x10FFFF));
    const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
    if (!whole || !shortest || surrogate) {
      line += '?';
      ++at;
      continue;
    }
    const bool control = point < 0xA0 || point == 0x2028 || point == 0x2029;
    if (control) {
      line += '?';
    } else {
      line.append(text.substr(at, length));
    }
    at += more + 1;
  }
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

}  // namespace

bool refusalReadEnough(std::span<const std::byte> received) {
  const auto answer = parseAnswer(received);
  if (!isRefusal(answer)) return false;
  return answer->done || answer->body.find_first_of("\r\n") != std::string::npos ||
         answer->body.size() == refusalBodyBytes;
}

std::optional<std::string> refusalText(std::span<const std::byte> received) {
  const auto answer = parseAnswer(received);
  if (!isRefusal(answer)) return std::nullopt;
  std::string reason(http::obsolete_reason(static_cast<http::status>(answer->status)));
  if (reason == "<unknown-status>") reason = printableLine(answer->reason);
  std::string text = "HTTP error: " + std::to_string(answer->status);
  if (!reason.empty()) text += " " + reason;
  const std::string_view body(answer->body);
  const std::string line = printableLine(body.substr(0, body.find_first_of("\r\n")));
  if (!line.empty()) text += ": " + line;
  return text;
}

}  // namespace varnwick::relay
