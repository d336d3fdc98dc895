// How the start routes read their JSON request bodies into start requests and report a refusal.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "control/control_state.hpp"
#include "control/reply.hpp"
#include "control/start_request.hpp"

namespace varnwick::control {

// The body as one JSON value, or nothing when it is not JSON (an empty body included). Text
// that is not valid UTF-8 counts as empty.
std::optional<nlohmann::json> parseStartBody(std::string_view body);

// The start request in the body, or nothing when the body is not JSON.
std::optional<ShareStart> readShareStart(std::string_view body);
std::optional<ConnectStart> readConnectStart(std::string_view body);

// {"error":true,"ok":false,"serverStatusText":"错误：参数无效"} or its client twin; changes nothing.
Reply parameterErrorReply(Role role);

// Sets the role's status text to "错误：{reason}", logs the bare reason and answers the status
// document. The running flag stays as it was.
Reply refuseStart(const ControlState& state, Role role, const std::string& reason);

// A JSON string taken as is; anything else is the empty text.
std::string readToken(const nlohmann::json& body);
// Every string element of `selected`, as a set; anything else is the empty set.
std::set<std::string> readSelected(const nlohmann::json& body);
// An integer from 1 to 65535, else 0. Larger integers are 0 too rather than reduced to 16 bits:
// a port the user never typed must not be dialled.
std::uint16_t readPort(const nlohmann::json& body);

}  // namespace varnwick::control
