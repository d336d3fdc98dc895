// UTF-8 handling for what the adb tool prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnwick::adb {

// The bytes as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// The code point that starts at `text[at]` and its length in bytes; a byte that starts no
// well-formed sequence reads as U+FFFD of length one.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint codePointAt(std::string_view text, std::size_t at);

// Whether the code point has the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t codePoint);

}  // namespace varnwick::adb
