// A text message from the relay on the agent connection, and the registration the agent link
// sends: what the link acts on must be exactly what the message says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "share/relay_messages.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/valid_utf8.hpp"

namespace {

using Json = nlohmann::json;

// How deeply the text's arrays and objects nest; 0 for a scalar or no JSON at all.
int nestingOf(const std::string& text) {
  int deepest = 0;
  (void)Json::parse(
      text,
      [&deepest](int depth, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
          deepest = std::max(deepest, depth + 1);
        }
        return false;  // keep nothing: only the depth is wanted
      },
      false);
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnwick::share;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto message = readControlMessage(text);
  const auto parsed = Json::parse(text, nullptr, false);
  const bool typed = parsed.is_object() && parsed.contains("type") && parsed["type"].is_string();
  if (const auto* ack = std::get_if<RegisterAck>(&message)) {
    FUZZ_CHECK(typed && parsed["type"] == "register-ack");
    // The remote port is logged as compact JSON: one whole, valid JSON value, the member's own
    // (a number too large for a double is the exception: it reads as infinity and writes as null).
    FUZZ_CHECK(Json::accept(ack->remotePort));
    const Json port = parsed.value("remotePort", Json());
    if (!port.is_number_float()) FUZZ_CHECK(Json::parse(ack->remotePort) == port);
  } else if (const auto* open = std::get_if<TunnelOpen>(&message)) {
    FUZZ_CHECK(typed && parsed["type"] == "tunnel-open");
    FUZZ_CHECK(parsed["connId"] == open->connId);
  } else if (typed && nestingOf(text) <= 128) {
    // Ignored although it is a typed object: then it is neither an acknowledgement nor a
    // tunnel request with a string connId.
    FUZZ_CHECK(parsed["type"] != "register-ack");
    FUZZ_CHECK(parsed["type"] != "tunnel-open" || !parsed.contains("connId") ||
               !parsed["connId"].is_string());
  }

  // The registration is always one compact JSON object whose members give back what went in,
  // whatever bytes the serial and model hold (invalid UTF-8 is replaced, not thrown on).
  FuzzedDataProvider provider(data, size);
  const std::string serial = provider.ConsumeRandomLengthString(256);
  const std::string model = provider.ConsumeRemainingBytesAsString();
  const std::string registration = registrationMessage(serial, model);
  const auto sent = Json::parse(registration, nullptr, false);
  FUZZ_CHECK(sent.is_object() && sent.size() == 3 && sent["type"] == "register");
  FUZZ_CHECK(sent.dump() == registration);
  if (isValidUtf8(serial)) FUZZ_CHECK(sent["deviceId"] == serial);
  if (isValidUtf8(model)) FUZZ_CHECK(sent["model"] == model);
  return 0;
}
