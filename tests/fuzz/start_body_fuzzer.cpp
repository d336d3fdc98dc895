// A start request's body as both start routes read it: parseStartBody, then the token, the
// selected serials and the port, each by its own rule.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "control/start_body.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/valid_utf8.hpp"

using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnwick::control;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto value = parseStartBody(body);
  // The start routes read the same body the same way, or refuse it alike.
  const auto share = readShareStart(body);
  const auto connect = readConnectStart(body);
  FUZZ_CHECK(share.has_value() == value.has_value() && connect.has_value() == value.has_value());
  if (!value) {
    // The refusal is the same fixed JSON whatever the body was.
    FUZZ_CHECK(Json::parse(parameterErrorReply(Role::share).body)["serverStatusText"] == "错误：参数无效");
    return 0;
  }
  FUZZ_CHECK(!value->is_discarded());

  const std::string token = readToken(*value);
  const auto serials = readSelected(*value);
  const std::uint16_t port = readPort(*value);
  FUZZ_CHECK(share->token == token && share->selected == serials);
  FUZZ_CHECK(connect->token == token && connect->remotePort == port);

  if (!value->is_object()) {
    FUZZ_CHECK(token.empty() && serials.empty() && port == 0);
    return 0;
  }
  const auto tokenMember = value->find("token");
  if (tokenMember != value->end() && tokenMember->is_string()) {
    FUZZ_CHECK(token == tokenMember->get<std::string>());
  } else {
    FUZZ_CHECK(token.empty());
  }
  // What reaches the state (status texts, log lines, the relay URL) is valid UTF-8.
  FUZZ_CHECK(isValidUtf8(token));

  const auto selected = value->find("selected");
  for (const auto& serial : serials) {
    FUZZ_CHECK(selected != value->end() && selected->is_array());
    FUZZ_CHECK(std::find(selected->begin(), selected->end(), Json(serial)) != selected->end());
    FUZZ_CHECK(isValidUtf8(serial));
  }

  const auto portMember = value->find("port");
  if (port != 0) {
    FUZZ_CHECK(portMember != value->end() && portMember->is_number_integer());
    FUZZ_CHECK(portMember->get<std::int64_t>() == port);
  }
  if (portMember != value->end() && portMember->is_number_unsigned() &&
      portMember->get<std::uint64_t>() <= 65535) {
    FUZZ_CHECK(port == portMember->get<std::uint64_t>());
  }
  return 0;
}
