// What a device tunnel lets through to the sharing machine's adb server: the allow-list of the
// adb host protocol for a tunnel that answers for one device only. Pure: it judges request texts.
//
// Before the switch to the device pass: the version and feature queries, the device listings
// (their answers are filtered by the tunnel), choosing the tunnel's own device by its serial or
// transport id, and the forms that mean "the one device" (no -s, -d, -e), which are rewritten to
// name the tunnel's device. After the switch the device service request passes, except reverse.
// Everything else is refused, above all what acts on the adb server itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnwick::share {

// The kinds of refused request, each named in the refusal and in the sharing machine's log.
enum class RefusedRequest {
  killServer,
  connect,
  disconnect,
  pair,
  forward,
  reverse,
  reconnect,
  mdns,
  emulator,
  otherDevice,
  malformed,
  tooLong,
  unknown,
};

// "端口转发 (forward)": what the refusal and the log line call the kind.
std::string_view refusedRequestName(RefusedRequest kind);
// The one-line text of the FAIL answer, which the remote adb prints.
std::string refusalText(RefusedRequest kind);

// The longest host request taken: a serial and a query fit many times over.
inline constexpr std::size_t longestHostRequest = 1024;
// A device service request may carry a long shell command: as long as its length digits allow.
inline constexpr std::size_t longestServiceRequest = 0xffff;

// How the adb server answers a request that passes, so that the tunnel knows where its answer
// ends and what to do with it.
enum class AnswerShape {
  text,             // OKAY and a length-prefixed text, or FAIL and its message; then the server closes
  listing,          // as text, and the text is a device listing, filtered to the tunnel's device
  tracking,         // OKAY, then one length-prefixed device listing per change, each filtered
  waiting,          // OKAY at once, a second OKAY (or FAIL) once the device is in the state asked for
  transport,        // OKAY, and the connection now leads to the device
  transportWithId,  // OKAY and the device's 8-byte transport id, and the connection leads to it
};

struct PassedRequest {
  std::string request;  // what the adb server is sent: the request, or its rewriting for the device
  AnswerShape answer = AnswerShape::text;
  // Set for the transport-id forms: they pass only when this is the tunnel's device's id.
  std::optional<std::uint64_t> onlyForTransportId;
};

using RequestVerdict = std::variant<PassedRequest, RefusedRequest>;

// A request before the switch to the device, for the tunnel whose device is `serial`.
RequestVerdict judgeHostRequest(std::string_view text, std::string_view serial);

// A request after the switch: the device service request, passed as it is unless refused.
std::optional<RefusedRequest> judgeServiceRequest(std::string_view text, std::string_view serial);

}  // namespace varnwick::share
