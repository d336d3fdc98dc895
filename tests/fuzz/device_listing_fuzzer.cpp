// What `adb devices -l` prints, as the device refresh reads it: decoded to valid UTF-8 first,
// then parsed. The raw bytes are parsed too, since the parser must not rely on the decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adb/device_listing.hpp"
#include "adb/utf8_text.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using varnwick::adb::codePointAt;
using varnwick::adb::isUnicodeWhiteSpace;

bool hasWhiteSpace(std::string_view word) {
  for (std::size_t at = 0; at < word.size();) {
    const auto point = codePointAt(word, at);
    if (isUnicodeWhiteSpace(point.value)) return true;
    at += point.length;
  }
  return false;
}

std::size_t lineCount(std::string_view text) {
  std::size_t lines = text.empty() ? 0 : 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

void checkListing(std::string_view text) {
  const auto entries = varnwick::adb::parseDeviceListing(text);
  // The header line never yields a device, and no line yields two.
  FUZZ_CHECK(entries.size() + 1 <= lineCount(text) || entries.empty());
  for (const auto& entry : entries) {
    FUZZ_CHECK(!entry.serial.empty());
    FUZZ_CHECK(!entry.selected);
    FUZZ_CHECK(!hasWhiteSpace(entry.serial));
    FUZZ_CHECK(entry.model == "ADB Device" || !hasWhiteSpace(entry.model));
    FUZZ_CHECK(entry.serial.find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(entry.serial) != std::string_view::npos);
    FUZZ_CHECK(entry.model == "ADB Device" || text.find("model:" + entry.model) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = varnwick::adb::decodeUtf8Lossy(bytes);
  // Decoding leaves valid text as it is: decoding twice changes nothing more.
  FUZZ_CHECK(varnwick::adb::decodeUtf8Lossy(text) == text);
  // Every code point of the result is well formed: only U+FFFD's own bytes read as U+FFFD.
  for (std::size_t at = 0; at < text.size();) {
    const auto point = codePointAt(text, at);
    FUZZ_CHECK(point.length >= 1 && at + point.length <= text.size());
    FUZZ_CHECK(point.value != U'\uFFFD' || text.compare(at, 3, "\xEF\xBF\xBD") == 0);
    at += point.length;
  }

  checkListing(text);
  checkListing(bytes);
  return 0;
}
