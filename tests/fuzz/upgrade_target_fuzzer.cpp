// The request target of a WebSocket upgrade at the relay, straight from the internet: what it
// yields must be a well-formed request of one role, and a refusal must be safe to log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay-server/protocol/upgrade_target.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace varnwick::relay_server;

bool isOneLogValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f || c == ' ') return value.front() == '"';
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  const auto parsed = parseUpgradeTarget(target);
  if (parsed) {
    FUZZ_CHECK(target.starts_with("/?") || target == "/");
    switch (parsed->role) {
      case Role::adbClient:
        FUZZ_CHECK(parsed->port >= 1);
        FUZZ_CHECK(parsed->deviceId.empty() && parsed->connId.empty());
        break;
      case Role::adbAgent:
      case Role::agent:
        FUZZ_CHECK(!parsed->deviceId.empty());
        FUZZ_CHECK(parsed->port == 0);
        FUZZ_CHECK(parsed->role == Role::adbAgent || parsed->connId.empty());
        break;
    }
    // Decoding only ever shortens: every value is at most as long as the target.
    FUZZ_CHECK(parsed->token.size() < target.size() && parsed->deviceId.size() < target.size());
  } else {
    const auto& refusal = refusalRow(parsed.error());
    FUZZ_CHECK(refusal.status == 400 || refusal.status == 404);
    FUZZ_CHECK(!refusal.text.empty() && refusal.text.size() < 64);
    // The reason never quotes the request, so it is plain text whatever the request held.
    for (unsigned char c : refusal.text) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  }

  // Values from the network go into log lines: one value, never a second line or field.
  const std::string logged = logValue(target);
  FUZZ_CHECK(logged.find('\n') == std::string::npos && logged.find('\r') == std::string::npos);
  FUZZ_CHECK(!logged.empty() && isOneLogValue(logged));
  if (logged.front() == '"') {
    FUZZ_CHECK(logged.size() >= 2 && logged.back() == '"');
    for (std::size_t at = 1; at + 1 < logged.size(); ++at) {
      // A quote inside is always escaped, so the value cannot end early.
      if (logged[at] == '\\') {
        ++at;
      } else {
        FUZZ_CHECK(logged[at] != '"');
      }
    }
  }

  if (const auto decoded = percentDecode(target)) FUZZ_CHECK(decoded->size() <= target.size());
  return 0;
}
