#include "share/relay_messages.hpp"

#include <nlohmann/json.hpp>

namespace varnwick::share {

namespace {

using Json = nlohmann::json;

// Writing a value back out for the log recurses once per level of nesting, so a message nested
// deeper than this (a few hundred kilobytes of brackets suffice) would exhaust the link
// thread's stack and end the whole process. Such a message is read as no JSON at all.
constexpr int deepestNesting = 128;

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json parseBounded(std::string_view text) {
  bool tooDeep = false;
  auto value = Json::parse(
      text,
      [&tooDeep](int enclosing, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && enclosing >= deepestNesting) tooDeep = true;
        return !tooDeep;
      },
      /*allow_exceptions=*/false);
  return tooDeep ? Json(Json::value_t::discarded) : value;
}

}  // namespace

std::string registrationMessage(std::string_view serial, std::string_view model) {
  return compact({{"deviceId", serial}, {"model", model}, {"type", "register"}});
}

std::variant<Ignored, RegisterAck, TunnelOpen> readControlMessage(std::string_view text) {
  const auto message = parseBounded(text);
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
