#include "control/start_body.hpp"

#include <boost/locale/utf.hpp>

namespace varnwick::control {
namespace {

bool isValidUtf8(std::string_view text) {
  auto it = text.begin();
  while (it != text.end()) {
    // decode moves `it` past what it has read, so the loop advances here; a sequence cut off by
    // the end counts as incomplete.
    const auto code = boost::locale::utf::utf_traits<char>::decode(it, text.end());
    if (code == boost::locale::utf::illegal || code == boost::locale::utf::incomplete) return false;
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parseStartBody(std::string_view body) {
  if (!isValidUtf8(body)) body = {};
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<ShareStart> readShareStart(std::string_view body) {
  const auto value = parseStartBody(body);
  if (!value) return std::nullopt;
  return ShareStart{readToken(*value), readSelected(*value)};
}

std::optional<ConnectStart> readConnectStart(std::string_view body) {
  const auto value = parseStartBody(body);
  if (!value) return std::nullopt;
  return ConnectStart{readToken(*value), readPort(*value)};
}

Reply parameterErrorReply(Role role) {
  const char* key = role == Role::share ? "serverStatusText" : "clientStatusText";
  const nlohmann::json reply = {{"error", true}, {"ok", false}, {key, "错误：参数无效"}};
  return jsonReply(reply.dump());
}

Reply refuseStart(const ControlState& state, Role role, const std::string& reason) {
  state.setStatusText(role, "错误：" + reason);
  state.appendLog(reason);
  return jsonReply(buildStatusDocument(state));
}

std::string readToken(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return {};
  return token->get<std::string>();
}

std::set<std::string> readSelected(const nlohmann::json& body) {
  std::set<std::string> serials;
  if (!body.is_object()) return serials;
  const auto selected = body.find("selected");
  if (selected == body.end() || !selected->is_array()) return serials;
  for (const auto& element : *selected) {
    // Other elements are skipped without failing the list: ["a", 5, "a"] gives the one serial "a".
    if (element.is_string()) serials.insert(element.get<std::string>());
  }
  return serials;
}

std::uint16_t readPort(const nlohmann::json& body) {
  if (!body.is_object()) return 0;
  const auto port = body.find("port");
  if (port == body.end()) return 0;
  // JSON integers only: 22000.5, "22000" and -1 all count as missing.
  if (port->is_number_unsigned()) {
    // Read at full width before the range test: cast straight to 16 bits, 70000 would become port
    // 4464, while here it gives 0.
    const auto value = port->get<std::uint64_t>();
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
  }
  return 0;
}

}  // namespace varnwick::control
