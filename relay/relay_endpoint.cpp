/*
 * Builds the role URLs by appending a fixed query to the endpoint's text, with each text value
 * passed through encodeQueryValue so that a '&' or '#' inside a token can't start another
 * parameter or cut the query short.
 */
#include "relay/relay_endpoint.hpp"

namespace varnwick::relay {

namespace {

bool keptAsIs(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string encodeQueryValue(std::string_view value) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char character : value) {
    // The shift and the table index need an unsigned byte: where char is signed, 0xC3 would be
    // negative and index before hexDigits.
    const auto byte = static_cast<unsigned char>(character);
    if (keptAsIs(byte)) {
      encoded += character;
    } else {
      // Byte 0xC3 has high digit 12 and low digit 3, which gives "%C3".
      encoded += '%';
      encoded += hexDigits[byte >> 4];
      encoded += hexDigits[byte & 0x0F];
    }
  }
  return encoded;
}

std::string agentUrl(const RelayEndpoint& endpoint, std::string_view deviceId, std::string_view token) {
  return endpoint.text() + "/?role=agent&deviceId=" + encodeQueryValue(deviceId) +
         "&token=" + encodeQueryValue(token);
}

std::string adbAgentUrl(const RelayEndpoint& endpoint, std::string_view deviceId, std::string_view connId,
                        std::string_view token) {
  return endpoint.text() + "/?role=adb-agent&deviceId=" + encodeQueryValue(deviceId) +
         "&connId=" + encodeQueryValue(connId) + "&token=" + encodeQueryValue(token);
}

std::string adbClientUrl(const RelayEndpoint& endpoint, std::uint16_t port, std::string_view token) {
  // The port goes in unencoded because decimal digits need no escaping.
  return endpoint.text() + "/?role=adb-client&port=" + std::to_string(port) +
         "&token=" + encodeQueryValue(token);
}

}  // namespace varnwick::relay
