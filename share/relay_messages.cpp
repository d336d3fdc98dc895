#include "share/relay_messages.hpp"

#include <nlohmann/json.hpp>

namespace varnwick::share {

namespace {
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string registrationMessage(std::string_view serial, std::string_view model) {
  return compact({{"deviceId", serial}, {"model", model}, {"type", "register"}});
}

std::variant<Ignored, RegisterAck, TunnelOpen> readControlMessage(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return Ignored{};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return Ignored{};
  if (*type == "register-ack") {
    const auto port = message.find("remotePort");
    return RegisterAck{port == message.end() ? "null" : compact(*port)};
  }
  if (*type == "tunnel-open") {
    const auto connId = message.find("connId");
    if (connId != message.end() && connId->is_string()) return TunnelOpen{connId->get<std::string>()};
  }
  return Ignored{};
}

}  // namespace varnwick::share
