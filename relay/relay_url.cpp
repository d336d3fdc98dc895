#include "relay/relay_url.hpp"

#include <charconv>

namespace varnwick::relay {

namespace {

ErrorText urlError(std::string_view detail) { return {"URL error: " + std::string(detail)}; }

// Only text is lowered, so prefix must already be in lower case.
bool startsWithCaseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char lower = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (lower != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<RelayUrl> parseRelayUrl(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (!startsWithCaseless(url, scheme)) return urlError("URL scheme not supported");
  std::string_view rest = url.substr(scheme.size());

  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (const auto fragment = target.find('#'); fragment != std::string_view::npos)
    target = target.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos)
    return urlError("credentials in the URL are not supported");

  RelayUrl parsed;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return urlError("invalid IPv6 address");
    parsed.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return urlError("invalid IPv6 address");
      portText = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return urlError("empty host");

  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return urlError("invalid port number");
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }

  parsed.authority = std::string(authority);
  if (target.empty()) {
    parsed.target = "/";
  } else if (target.front() == '?') {
    parsed.target = "/" + std::string(target);
  } else {
    parsed.target = std::string(target);
  }
  return parsed;
}

}  // namespace varnwick::relay
