// The text messages of an agent connection: the register the device sends first, and the
// relay's answer and tunnel requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnwick::relay_server {

// {"deviceId":...,"model":...,"type":"register"}: the model (empty when absent), or nothing
// when the text is not a register of this device.
std::optional<std::string> readRegister(std::string_view text, const std::string& deviceId);

std::string registerAckText(std::uint16_t remotePort);
std::string tunnelOpenText(const std::string& connId);

}  // namespace varnwick::relay_server
