#include "relay-server/protocol/upgrade_target.hpp"

#include <map>

namespace varnwick::relay_server {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      decoded += text[index];
      continue;
    }
    if (index + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[index + 1]);
    const int low = hexValue(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    index += 2;
  }
  return decoded;
}

boost::system::result<UpgradeTarget, Refusal> parseUpgradeTarget(std::string_view target) {
  const auto question = target.find('?');
  if (target.substr(0, question) != "/") return Refusal::noSuchPath;
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

  std::map<std::string, std::string> parameters;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const auto name = percentDecode(pair.substr(0, equals));
    const auto value = percentDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!name || !value) return Refusal::badPercentEncoding;
    if (!parameters.emplace(*name, *value).second) return Refusal::repeatedParameter;
  }

  const auto take = [&parameters](const char* name) -> std::optional<std::string> {
    const auto found = parameters.find(name);
    if (found == parameters.end()) return std::nullopt;
    return found->second;
  };

  UpgradeTarget result;
  const auto role = take("role");
  if (!role) return Refusal::missingRole;
  if (*role == "agent") {
    result.role = Role::agent;
  } else if (*role == "adb-agent") {
    result.role = Role::adbAgent;
  } else if (*role == "adb-client") {
    result.role = Role::adbClient;
  } else {
    return Refusal::unknownRole;
  }

  const auto token = take("token");
  if (!token) return Refusal::missingToken;
  result.token = *token;

  if (result.role == Role::adbClient) {
    const auto port = take("port");
    if (!port) return Refusal::missingPort;
    const auto number = parsePort(*port);
    if (!number) return Refusal::badPort;
    result.port = *number;
    return result;
  }

  const auto deviceId = take("deviceId");
  if (!deviceId || deviceId->empty()) return Refusal::missingDeviceId;
  result.deviceId = *deviceId;
  if (result.role == Role::adbAgent) {
    const auto connId = take("connId");
    if (!connId) return Refusal::missingConnId;
    result.connId = *connId;
  }
  return result;
}

}  // namespace varnwick::relay_server
