#include "share/own_device_listing.hpp"

#include <charconv>

namespace varnwick::share {

namespace {

// Calls `each` with every line of `text`, its line feed included when it has one.
template <class Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto length = end == std::string_view::npos ? text.size() : end + 1;
    each(text.substr(0, length));
    text.remove_prefix(length);
  }
}

// The serial is the line's first field: the short listing ends it with a tab, the long one with
// spaces. A serial that merely starts like the tunnel's is another device.
bool describes(std::string_view line, std::string_view serial) {
  return !serial.empty() && line.size() > serial.size() && line.starts_with(serial) &&
         (line[serial.size()] == '\t' || line[serial.size()] == ' ');
}

}  // namespace

std::string ownDeviceLines(std::string_view listing, std::string_view serial) {
  std::string kept;
  forEachLine(listing, [&](std::string_view line) {
    if (describes(line, serial)) kept += line;
  });
  return kept;
}

std::optional<std::uint64_t> listedTransportId(std::string_view listing, std::string_view serial) {
  constexpr std::string_view key = " transport_id:";
  std::optional<std::uint64_t> found;
  forEachLine(listing, [&](std::string_view line) {
    if (found || !describes(line, serial)) return;
    const auto at = line.find(key);
    if (at == std::string_view::npos) return;
    auto digits = line.substr(at + key.size());
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (!digits.empty() && error == std::errc{} && end == digits.data() + digits.size()) found = id;
  });
  return found;
}

}  // namespace varnwick::share
