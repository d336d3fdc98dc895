// varnwick-relay behind a proxy that sends the PROXY protocol, and its limits changed by
// SIGHUP, as the program runs them.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "relay-server/protocol/proxy_protocol.hpp"
#include "tests/relay-server/raw_relay_client.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

namespace asio = boost::asio;
using relay_server::AddressBlocks;
using relay_server::parseProxyV1;
using relay_server::parseProxyV2;

// A version 2 header for a TCP over IPv4 connection from `client`:`port` (LOCAL without one).
std::string proxyV2(const std::string& client = "", std::uint16_t port = 0) {
  // The 12-byte signature contains a zero, so its length is given; as a C string it would end
  // after four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  // Version 2 with the LOCAL command, no address family and a length of 0: no address bytes
  // follow.
  if (client.empty()) return header + std::string("\x20\x00\x00\x00", 4);
  // Version 2 with the PROXY command, TCP over IPv4, then the length in two bytes: 0x000c is 12,
  // for two addresses of 4 bytes and two ports of 2. The whole header is 28 bytes.
  header += std::string("\x21\x11\x00\x0c", 4);
  const auto source = asio::ip::make_address_v4(client).to_bytes();
  const auto target = asio::ip::make_address_v4("127.0.0.1").to_bytes();
  header.append(reinterpret_cast<const char*>(source.data()), 4);
  header.append(reinterpret_cast<const char*>(target.data()), 4);
  // Ports go high byte first: 51234 is 0xC822, so 0xC8 then 0x22. The target port 0x01BB is 443.
  header += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff), '\x01', '\xbb'};
  return header;
}

// The same header with `fields` after the addresses, its length field counting them.
std::string proxyV2WithFields(const std::string& client, std::uint16_t port, const std::string& fields) {
  std::string header = proxyV2(client, port) + fields;
  const std::size_t length = header.size() - 16;
  header[14] = static_cast<char>(length >> 8);
  header[15] = static_cast<char>(length & 0xff);
  return header;
}

// A type-length-value field whose length says `said` bytes and which holds `value`.
std::string field(unsigned char type, std::size_t said, const std::string& value) {
  return std::string{static_cast<char>(type), static_cast<char>(said >> 8), static_cast<char>(said & 0xff)} +
         value;
}

Result<relay_server::ProxiedClient> parsedV2(const std::string& header) {
  return parseProxyV2({reinterpret_cast<const std::byte*>(header.data()), header.size()});
}

TEST(ProxyProtocol, Version1TakesOnlyItsGrammar) {
  using namespace std::literals;
  const struct {
    std::string line;
    bool taken;
  } cases[] = {
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234 443\r\n", true},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 0 65535\r\n", true},
      {"PROXY TCP6 2001:db8::1 ::ffff:10.0.0.1 1 2\r\n", true},
      {"PROXY UNKNOWN\r\n", true},
      {"PROXY UNKNOWN 2001:db8::1 whatever follows\r\n", true},
      {"PROXY TCP4 192.0.2.7\0 198.51.100.1 51234 443\r\n"s, false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234 443\0\r\n"s, false},
      {"PROXY UNKNOWN\0\r\n"s, false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234\t443\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234 443\r\r\n", false},
      {"PROXY TCP4 192.0.2.7  198.51.100.1 51234 443\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234 443 \r\n", false},
      {"PROXY  TCP4 192.0.2.7 198.51.100.1 51234 443\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 051234 443\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 +5123 443\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234 65536\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234 x\r\n", false},
      {"PROXY TCP4 192.0.2.7 relay.example 51234 443\r\n", false},
      {"PROXY TCP4 192.0.2.7 2001:db8::2 51234 443\r\n", false},
      {"PROXY TCP6 fe80::1%lo ::1 51234 443\r\n", false},
      {"PROXY TCP6 192.0.2.7 ::1 51234 443\r\n", false},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51234\r\n", false},
      {"PROXY tcp4 192.0.2.7 198.51.100.1 51234 443\r\n", false},
      {"PROXY TCP4 192.0.2.\xb7 198.51.100.1 51234 443\r\n", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parseProxyV1(c.line);
    EXPECT_EQ(parsed.has_value(), c.taken) << c.line << (parsed ? "" : parsed.error().text);
  }
}

TEST(ProxyProtocol, Version2FieldsMustEndInsideTheHeaderWhichMayBeAsLongAsItsLengthSays) {
  const struct {
    const char* what;
    std::string fields;
    bool taken;
  } cases[] = {
      {"no fields", "", true},
      {"one field", field(0x01, 2, "h2"), true},
      {"an empty field", field(0x04, 0, ""), true},
      {"fields of 3,000 bytes", field(0x20, 3000, std::string(3000, 'x')), true},
      {"the longest header", field(0xEE, 65535 - 12 - 3, std::string(65535 - 12 - 3, 'x')), true},
      {"a field running one byte past the header", field(0x01, 3, "h2"), false},
      {"a field running far past the header", field(0x01, 0xFFFF, "h2"), false},
      {"a field's head cut short", std::string("\x01\x00", 2), false},
      {"a second field running past", field(0x01, 2, "h2") + field(0x02, 10, "abc"), false},
  };
  for (const auto& c : cases) {
    const auto parsed = parsedV2(proxyV2WithFields("192.0.2.7", 51234, c.fields));
    EXPECT_EQ(parsed.has_value(), c.taken) << c.what << (parsed ? "" : ": " + parsed.error().text);
    if (parsed && c.taken) {
      EXPECT_EQ(parsed->client->address().to_string(), "192.0.2.7") << c.what;
    }
  }
}

TEST(ProxyProtocol, ReadsBothVersionsAndTheOperatorsAddressBlocks) {
  const auto v2 = proxyV2("192.0.2.7", 51234);
  const auto parsed = parseProxyV2({reinterpret_cast<const std::byte*>(v2.data()), v2.size()});
  ASSERT_TRUE(parsed && parsed->client) << (parsed ? "LOCAL" : parsed.error().text);
  EXPECT_EQ(parsed->client->address().to_string(), "192.0.2.7");
  EXPECT_EQ(parsed->client->port(), 51234);
  const auto local = proxyV2();
  // A LOCAL header is valid but names no client, so success and an absent client are checked
  // apart.
  const auto health = parseProxyV2({reinterpret_cast<const std::byte*>(local.data()), local.size()});
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->client);
  const auto v1 = parseProxyV1("PROXY TCP6 2001:db8::1 2001:db8::2 40000 443\r\n");
  ASSERT_TRUE(v1 && v1->client);
  EXPECT_EQ(v1->client->address().to_string(), "2001:db8::1");
  // In turn: IPv6 text under TCP4, a port above 65535, a line ending without the carriage return,
  // and a protocol other than TCP.
  for (const char* bad :
       {"PROXY TCP4 2001:db8::1 10.0.0.1 1 2\r\n", "PROXY TCP4 10.0.0.1 10.0.0.2 70000 1\r\n",
        "PROXY TCP4 10.0.0.1 10.0.0.2 1 2\n", "PROXY UDP4 10.0.0.1 10.0.0.2 1 2\r\n"}) {
    EXPECT_FALSE(parseProxyV1(bad)) << bad;
  }
  // The header still announces 12 address bytes but only 11 are left, so the parser has to check
  // the length against the data it was given.
  auto shortened = v2.substr(0, v2.size() - 1);
  EXPECT_FALSE(parseProxyV2({reinterpret_cast<const std::byte*>(shortened.data()), shortened.size()}));

  const auto blocks = AddressBlocks::parse("10.0.0.0/8,127.0.0.2/32,2001:db8::/32,172.16.0.0/12");
  ASSERT_TRUE(blocks) << blocks.error().text;
  for (const char* inside :
       {"10.200.1.1", "127.0.0.2", "2001:db8:ffff::1", "::ffff:10.0.0.1", "172.31.255.255"})
    EXPECT_TRUE(blocks->contains(asio::ip::make_address(inside))) << inside;
  for (const char* outside : {"11.0.0.1", "127.0.0.1", "2001:db9::1", "172.32.0.0"})
    EXPECT_FALSE(blocks->contains(asio::ip::make_address(outside))) << outside;
  // A prefix of 33 is longer than an IPv4 address, the second entry lacks its length, and a host
  // name is not looked up.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "relay.example.org", ""})
    EXPECT_FALSE(AddressBlocks::parse(bad)) << bad;
}

using RawConnection = RawRelayClient;

// A request without an upgrade: the relay answers 426, which shows that the connection was
// accepted and its request read.
const std::string plainRequest = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
// A complete upgrade written by hand, because RelayPeer has no way to put a PROXY header in front
// of its own.
std::string agentUpgrade(const std::string& token) {
  return "GET /?role=agent&deviceId=held&token=" + token +
         " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST(RelayBehindProxy, NamedProxiesMustSendTheHeaderOthersMustNotAndClientsAreCountedByTheirOwnAddress) {
  TestPki pki;
  std::ofstream(pki.folder() / "tokens") << "alpha-proxy-token-0001\n";
  RunningRelay relay({"--plain", "--listen", "127.0.0.1:0", "--tokens", (pki.folder() / "tokens").string(),
                      "--proxy-from", "127.0.0.2/32", "--max-per-address", "1", "--threads", "2"});

  // A named proxy's clients are logged by their own addresses, in either version.
  RawConnection v2("127.0.0.2", relay.port);
  v2.send(proxyV2("127.0.0.8", 5555) + plainRequest);
  EXPECT_TRUE(v2.answer().starts_with("HTTP/1.1 426"));
  RawConnection v1("127.0.0.2", relay.port);
  v1.send("PROXY TCP4 127.0.0.10 127.0.0.1 6666 443\r\n" + plainRequest);
  EXPECT_TRUE(v1.answer().starts_with("HTTP/1.1 426"));
  ASSERT_TRUE(relay.logged("event=upgrade-refused peer=127.0.0.8:5555 status=426")) << relay.log();
  ASSERT_TRUE(relay.logged("event=upgrade-refused peer=127.0.0.10:6666 status=426")) << relay.log();
  // The proxy's own health check (LOCAL) is answered.
  RawConnection check("127.0.0.2", relay.port);
  check.send(proxyV2() + "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_TRUE(check.answer().starts_with("HTTP/1.1 200"));

  // The per-address limit holds each client, not the proxy: 127.0.0.9 holds its one place with
  // an agent waiting for its register.
  RawConnection holder("127.0.0.2", relay.port);
  holder.send(proxyV2("127.0.0.9", 5556) + agentUpgrade("alpha-proxy-token-0001"));
  ASSERT_TRUE(holder.answer().starts_with("HTTP/1.1 101"));
  RawConnection second("127.0.0.2", relay.port);
  second.send(proxyV2("127.0.0.9", 5557) + plainRequest);
  EXPECT_EQ(second.answer(), "");
  RawConnection other("127.0.0.2", relay.port);
  other.send(proxyV2("127.0.0.11", 5558) + plainRequest);
  EXPECT_TRUE(other.answer().starts_with("HTTP/1.1 426"));

  // A named proxy without a header, and anyone else with one, get no answer at all.
  RawConnection bare("127.0.0.2", relay.port);
  bare.send(plainRequest);
  EXPECT_EQ(bare.answer(), "");
  RawConnection forged("127.0.0.3", relay.port);
  forged.send(proxyV2("203.0.113.1", 80) + plainRequest);
  EXPECT_EQ(forged.answer(), "");
  // A client that is not behind the proxy is served as before (from an address of its own: the
  // forged connection's place may not be given back yet).
  RawConnection direct("127.0.0.4", relay.port);
  direct.send(plainRequest);
  EXPECT_TRUE(direct.answer().starts_with("HTTP/1.1 426"));

  ASSERT_TRUE(relay.logged(
      R"(event=connection-refused address=127.0.0.3 reason="PROXY header from an address not allowed to send one" count=1)"))
      << relay.log();
  EXPECT_TRUE(relay.logged(
      R"(event=connection-refused address=127.0.0.2 reason="no PROXY header from a proxy" count=1)"))
      << relay.log();
  EXPECT_TRUE(relay.logged(R"(event=connection-refused address=127.0.0.9 reason="connection limit" count=1)"))
      << relay.log();
  EXPECT_EQ(relay.log().find("203.0.113.1"), std::string::npos) << "a forged address was believed";
}

// The relay program behind a named proxy takes a header exactly when the parsers do: a header
// it takes brings the client's request to its answer (426 for a plain GET), one it refuses ends
// the connection without one.
TEST(RelayBehindProxy, TakesOnlyWellFormedHeadersOfAnyLengthTheFormatAllows) {
  using namespace std::literals;
  TestPki pki;
  std::ofstream(pki.folder() / "tokens") << "proxied-team-token-0001\n";
  RunningRelay relay({"--plain", "--listen", "127.0.0.1:0", "--tokens", (pki.folder() / "tokens").string(),
                      "--proxy-from", "127.0.0.2/32", "--threads", "2"});
  const struct {
    const char* what;
    std::string header;
    bool answered;
  } cases[] = {
      {"a version 1 line", "PROXY TCP4 127.0.0.20 127.0.0.1 6000 443\r\n", true},
      {"a version 1 address followed by NUL", "PROXY TCP4 127.0.0.21\0 127.0.0.1 6001 443\r\n"s, false},
      {"a version 1 port with a sign", "PROXY TCP4 127.0.0.22 127.0.0.1 +6002 443\r\n", false},
      {"a version 2 header with a field", proxyV2WithFields("127.0.0.23", 6003, field(0x01, 2, "h2")), true},
      {"a version 2 field running past the header",
       proxyV2WithFields("127.0.0.24", 6004, field(0x01, 9, "h2")), false},
      {"a version 2 header of 3,000 bytes",
       proxyV2WithFields("127.0.0.25", 6005, field(0xE0, 2985, std::string(2985, 'x'))), true},
      {"the longest version 2 header",
       proxyV2WithFields("127.0.0.26", 6006, field(0xE0, 65535 - 15, std::string(65535 - 15, 'x'))), true},
  };
  for (const auto& c : cases) {
    RawConnection connection("127.0.0.2", relay.port);
    connection.send(c.header + plainRequest);
    const std::string answer = connection.answer();
    if (c.answered) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 426")) << c.what << ": " << answer;
    } else {
      EXPECT_EQ(answer, "") << c.what;
    }
  }
  // The clients of the headers taken are logged by their own addresses.
  for (const char* peer :
       {"peer=127.0.0.20:6000", "peer=127.0.0.23:6003", "peer=127.0.0.25:6005", "peer=127.0.0.26:6006"})
    EXPECT_TRUE(relay.logged(peer)) << peer << "\n" << relay.log();
  EXPECT_EQ(relay.log().find("127.0.0.21"), std::string::npos) << relay.log();
}

TEST(RelayProgram, SighupAppliesChangedLimitsAtOnceAndAMalformedLineKeepsTheOldSet) {
  TestPki pki;
  const auto tokens = pki.folder() / "tokens";
  std::ofstream(tokens) << "alpha-secret-of-the-lab name=lab max-tunnels=1\nbeta-secret-of-the-lab\n";
  RunningRelay relay({"--plain", "--listen", "127.0.0.1:0", "--tokens", tokens.string(), "--ports",
                      "41300-41309", "--admin", "127.0.0.1:0", "--threads", "2"});
  ASSERT_NE(relay.adminPort, 0);
  asio::io_context io;
  const RelayAddress address{relay.port, std::nullopt};
  const auto open = [&](const std::string& target, std::unique_ptr<RelayPeer>& peer) {
    peer = std::make_unique<RelayPeer>(io, address);
    return peer->open(target);
  };
  std::unique_ptr<RelayPeer> agent, first, second, third;
  ASSERT_EQ(open(agentTarget("alpha-secret-of-the-lab", "serial-l"), agent), 101u);
  agent->sendText(R"({"deviceId":"serial-l","model":"Pixel","type":"register"})");
  const auto ack = agent->receive();
  ASSERT_TRUE(ack.has_value());
  const std::uint16_t port = ackedPort(ack->data);
  ASSERT_EQ(open(clientTarget("alpha-secret-of-the-lab", port), first), 101u);
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", port), second), 429u);

  std::ofstream(tokens) << "alpha-secret-of-the-lab name=lab max-tunnels=2\nbeta-secret-of-the-lab\n";
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.logged("event=tokens-reloaded tokens=2 added=0 removed=0")) << relay.log();
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", port), second), 101u);
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", port), third), 429u);

  std::ofstream(tokens) << "alpha-secret-of-the-lab name=lab\nbeta-secret-of-the-lab max-tunnels=many\n";
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.logged("event=reload-failed part=tokens")) << relay.log();
  EXPECT_NE(relay.log().find("line 2: max-tunnels must be a whole number"), std::string::npos) << relay.log();
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", port), third), 429u) << "the old limits went";

  // A token too short to resist guessing fails a reload like a malformed line.
  std::ofstream(tokens)
      << "alpha-secret-of-the-lab name=lab max-tunnels=3\nbeta-secret-of-the-lab\nshort-secret\n";
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.logged("line 3: a token must be at least 16 characters long")) << relay.log();
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", port), third), 429u) << "the old limits went";

  const auto metrics = httpGet(relay.adminPort, "/metrics").body;
  EXPECT_NE(metrics.find("varnwick_relay_reloads_total{result=\"ok\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("varnwick_relay_reloads_total{result=\"failed\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("varnwick_relay_token_tunnels_open{token=\"lab\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(relay.log().find("event=tunnel-requested peer=127.0.0.1:"), std::string::npos);
  EXPECT_NE(relay.log().find(" token=lab conn="), std::string::npos) << relay.log();
  EXPECT_EQ(relay.log().find("secret"), std::string::npos) << relay.log();
}

}  // namespace
}  // namespace varnwick::testing
