#include "adb/utf8_text.hpp"

namespace varnwick::adb {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// How many continuation bytes follow `lead`, and the range allowed for the first of them,
// which rules out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  int continuations;
  unsigned char low;
  unsigned char high;
};

Lead leadOf(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// The length of the well-formed sequence at `at`, or, if there is none, of its maximal
// ill-formed prefix (at least one byte) as a negative number.
long sequenceAt(std::string_view text, std::size_t at) {
  const auto lead = leadOf(static_cast<unsigned char>(text[at]));
  if (lead.continuations == 0) return -1;
  std::size_t next = at + 1;
  for (int index = 0; index < lead.continuations; ++index, ++next) {
    if (next >= text.size()) return -static_cast<long>(next - at);
    const auto byte = static_cast<unsigned char>(text[next]);
    const unsigned char low = index == 0 ? lead.low : 0x80;
    const unsigned char high = index == 0 ? lead.high : 0xBF;
    if (byte < low || byte > high) return -static_cast<long>(next - at);
  }
  return static_cast<long>(next - at);
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      text.push_back(bytes[at++]);
      continue;
    }
    const long length = sequenceAt(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append(replacement);
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

CodePoint codePointAt(std::string_view text, std::size_t at) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) return {first, 1};
  const long length = sequenceAt(text, at);
  if (length <= 0) return {U'\uFFFD', 1};
  char32_t value = first & (0x7F >> length);
  for (long index = 1; index < length; ++index)
    value = (value << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3F);
  return {value, static_cast<std::size_t>(length)};
}

bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace varnwick::adb
