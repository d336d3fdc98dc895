#include "relay-server/protocol/agent_messages.hpp"

#include <nlohmann/json.hpp>

namespace varnwick::relay_server {

std::optional<std::string> readRegister(std::string_view text, const std::string& deviceId) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  const auto device = message.find("deviceId");
  if (type == message.end() || *type != "register") return std::nullopt;
  if (device == message.end() || !device->is_string() || device->get<std::string>() != deviceId) {
    return std::nullopt;
  }
  const auto model = message.find("model");
  if (model == message.end()) return std::string();
  if (!model->is_string()) return std::nullopt;
  return model->get<std::string>();
}

std::string registerAckText(std::uint16_t remotePort) {
  return nlohmann::json{{"remotePort", remotePort}, {"type", "register-ack"}}.dump();
}

std::string tunnelOpenText(const std::string& connId) {
  return nlohmann::json{{"connId", connId}, {"type", "tunnel-open"}}.dump();
}

}  // namespace varnwick::relay_server
