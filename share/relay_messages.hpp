// The control messages of the agent connection: text messages holding one JSON object whose
// `type` says what it is.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace varnwick::share {

// {"deviceId":...,"model":...,"type":"register"}: compact, members in byte order, non-ASCII as
// UTF-8. Sent once, first, on every agent connection.
std::string registrationMessage(std::string_view serial, std::string_view model);

// "register-ack": the relay accepted the device; `remotePort` is the member's value written as
// compact JSON, "null" when missing.
struct RegisterAck {
  std::string remotePort;
};
// "tunnel-open": the relay wants one new tunnel into the device, named by `connId`.
struct TunnelOpen {
  std::string connId;
};
struct Ignored {};

// What a text message from the relay asks for. Anything that is not a JSON object with one of
// the two types (and, for a tunnel, a string connId) is ignored; so is a message nested more
// than 128 levels deep, which is read as no JSON at all.
std::variant<Ignored, RegisterAck, TunnelOpen> readControlMessage(std::string_view text);

}  // namespace varnwick::share
