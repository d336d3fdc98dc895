#include "adb/device_listing.hpp"

#include <string>
#include <utility>

#include "adb/utf8_text.hpp"

namespace varnwick::adb {

namespace {

std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t wordStart = 0;
  bool inWord = false;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto point = codePointAt(line, at);
    const bool space = isUnicodeWhiteSpace(point.value);
    // A word is stored when the white space after it is met; one that runs to the end of the line
    // is stored after the loop.
    if (space && inWord) words.push_back(line.substr(wordStart, at - wordStart));
    if (!space && !inWord) wordStart = at;
    inWord = !space;
    at += point.length;
  }
  if (inWord) words.push_back(line.substr(wordStart));
  return words;
}

}  // namespace

std::vector<control::DeviceEntry> parseDeviceListing(std::string_view text) {
  constexpr std::string_view modelPrefix = "model:";
  std::vector<control::DeviceEntry> entries;
  bool header = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (std::exchange(header, false)) continue;

    const auto words = wordsOf(line);
    // This drops blank lines as well as devices in another state, such as "offline" or
    // "unauthorized".
    if (words.size() < 2 || words[1] != "device") continue;
    control::DeviceEntry entry{std::string(words[0]), "ADB Device", false};
    for (std::size_t index = 2; index < words.size(); ++index) {
      if (words[index].starts_with(modelPrefix)) {
        // "model:X_1" gives "X_1"; a bare "model:" gives an empty model, not the default text.
        entry.model = std::string(words[index].substr(modelPrefix.size()));
        break;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace varnwick::adb
