#include "relay/relay_endpoint.hpp"

#include <gtest/gtest.h>

#include "relay/relay_url.hpp"

namespace varnwick::relay {
namespace {

struct EncodingCase {
  std::string value;
  std::string encoded;
};

TEST(EncodeQueryValue, EncodesEveryByteOutsideTheUnreservedSet) {
  // The row with the zero byte passes its length, 3, because a std::string built from the bare
  // literal would stop at that byte and be empty. Multi-byte characters are escaped byte by byte,
  // so one three-byte UTF-8 character gives three escapes.
  const std::vector<EncodingCase> cases = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a b+c/d", "a%20b%2Bc%2Fd"},
      {"令", "%E4%BB%A4"},
      {"%", "%25"},
      {"&=#", "%26%3D%23"},
      {"", ""},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"?/:@!$'()*,;", "%3F%2F%3A%40%21%24%27%28%29%2A%2C%3B"},
  };
  for (const auto& each : cases) EXPECT_EQ(encodeQueryValue(each.value), each.encoded) << each.value;
}

TEST(RelayEndpoint, IsTheSchemeFollowedByTheHost) {
  EXPECT_EQ(RelayEndpoint("relay.example.net").text(), "wss://relay.example.net");
  EXPECT_EQ(RelayEndpoint("127.0.0.1:40123").text(), "wss://127.0.0.1:40123");
}

TEST(RelayUrls, PutEachParameterInItsPlaceEncoded) {
  const RelayEndpoint endpoint("relay.example.net");
  struct UrlCase {
    std::string url;
    std::string expected;
  };
  const std::vector<UrlCase> cases = {
      {agentUrl(endpoint, "emulator-5554", "secret"),
       "wss://relay.example.net/?role=agent&deviceId=emulator-5554&token=secret"},
      {agentUrl(endpoint, "192.168.1.20:5555", "a&b=c#d"),
       "wss://relay.example.net/?role=agent&deviceId=192.168.1.20%3A5555&token=a%26b%3Dc%23d"},
      {adbAgentUrl(endpoint, "R58M 1", "c/1", "令牌"),
       "wss://relay.example.net/?role=adb-agent&deviceId=R58M%201&connId=c%2F1&token=%E4%BB%A4%E7%89%8C"},
      {adbAgentUrl(endpoint, "serial", "", "t"),
       "wss://relay.example.net/?role=adb-agent&deviceId=serial&connId=&token=t"},
      {adbClientUrl(endpoint, 5555, "t"), "wss://relay.example.net/?role=adb-client&port=5555&token=t"},
      {adbClientUrl(endpoint, 80, "a+b"), "wss://relay.example.net/?role=adb-client&port=80&token=a%2Bb"},
      {adbClientUrl(endpoint, 65535, ""), "wss://relay.example.net/?role=adb-client&port=65535&token="},
  };
  for (const auto& each : cases) EXPECT_EQ(each.url, each.expected);
}

TEST(RelayUrl, SplitsHostPortAndTarget) {
  struct ParseCase {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string authority;
    std::string target;
  };
  // Without a port, 443 is filled in for port but not added to authority. An IPv6 host loses its
  // brackets in host and keeps them in authority; a query with no path gets a leading slash in
  // target.
  const std::vector<ParseCase> cases = {
      {"wss://relay.example.net/?role=agent", "relay.example.net", 443, "relay.example.net", "/?role=agent"},
      {"wss://127.0.0.1:40123/?a=b", "127.0.0.1", 40123, "127.0.0.1:40123", "/?a=b"},
      {"wss://[::1]:8443/x?y", "::1", 8443, "[::1]:8443", "/x?y"},
      {"wss://relay.example.net", "relay.example.net", 443, "relay.example.net", "/"},
      {"wss://relay.example.net?q=1", "relay.example.net", 443, "relay.example.net", "/?q=1"},
  };
  for (const auto& each : cases) {
    const auto parsed = parseRelayUrl(each.url);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(parsed) << each.url;
    EXPECT_EQ(parsed->host, each.host);
    EXPECT_EQ(parsed->port, each.port);
    EXPECT_EQ(parsed->authority, each.authority);
    EXPECT_EQ(parsed->target, each.target);
  }
}

TEST(RelayUrl, RefusesWhatItCannotReach) {
  // Port bounds are tried on both sides: 0 is refused, and so is 70000, which does not fit in 16
  // bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://relay.example.net/", "URL error: URL scheme not supported"},
      {"ws://relay.example.net/", "URL error: URL scheme not supported"},
      {"wss:///?role=agent", "URL error: empty host"},
      {"wss://relay.example.net:0/", "URL error: invalid port number"},
      {"wss://relay.example.net:70000/", "URL error: invalid port number"},
      {"wss://relay.example.net:44x/", "URL error: invalid port number"},
  };
  for (const auto& [url, text] : cases) {
    const auto parsed = parseRelayUrl(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error().text, text);
  }
}

}  // namespace
}  // namespace varnwick::relay
