// The first message of an agent connection at the relay, which must be the register of the
// device the upgrade named. The first line of the input is that device's id, the rest the
// message. A register the client's agent link builds must always be understood.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "relay-server/protocol/agent_messages.hpp"
#include "share/relay_messages.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/valid_utf8.hpp"

using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnwick::relay_server::readRegister;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string deviceId(input.substr(0, newline));
  const std::string text(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

  if (const auto model = readRegister(text, deviceId)) {
    const auto message = Json::parse(text);
    FUZZ_CHECK(message.is_object() && message["type"] == "register" && message["deviceId"] == deviceId);
    FUZZ_CHECK(message.value("model", Json("")) == *model);
    FUZZ_CHECK(isValidUtf8(*model));
  }

  // What the agent link sends for a device is accepted as the register of that same device,
  // and of no other.
  if (!deviceId.empty() && isValidUtf8(deviceId) && isValidUtf8(text)) {
    const std::string registration = varnwick::share::registrationMessage(deviceId, text);
    FUZZ_CHECK(readRegister(registration, deviceId) == text);
    FUZZ_CHECK(!readRegister(registration, deviceId + "x"));
  }

  // The relay's own messages are valid JSON for any remote port and any connId it makes.
  const auto ack = Json::parse(varnwick::relay_server::registerAckText(static_cast<std::uint16_t>(size)));
  FUZZ_CHECK(ack["remotePort"] == size % 65536 && ack["type"] == "register-ack");
  return 0;
}
