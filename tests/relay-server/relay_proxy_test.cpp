// varnwick-relay behind a proxy that sends the PROXY protocol, and its limits changed by
// SIGHUP, as the program runs them.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "relay-server/proxy_protocol.hpp"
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
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  if (client.empty()) return header + std::string("\x20\x00\x00\x00", 4);
  header += std::string("\x21\x11\x00\x0c", 4);
  const auto source = asio::ip::make_address_v4(client).to_bytes();
  const auto target = asio::ip::make_address_v4("127.0.0.1").to_bytes();
  header.append(reinterpret_cast<const char*>(source.data()), 4);
  header.append(reinterpret_cast<const char*>(target.data()), 4);
  header += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff), '\x01', '\xbb'};
  return header;
}

TEST(ProxyProtocol, ReadsBothVersionsAndTheOperatorsAddressBlocks) {
  const auto v2 = proxyV2("192.0.2.7", 51234);
  const auto parsed = parseProxyV2({reinterpret_cast<const std::byte*>(v2.data()), v2.size()});
  ASSERT_TRUE(parsed && parsed->client) << (parsed ? "LOCAL" : parsed.error().text);
  EXPECT_EQ(parsed->client->address().to_string(), "192.0.2.7");
  EXPECT_EQ(parsed->client->port(), 51234);
  const auto local = proxyV2();
  const auto health = parseProxyV2({reinterpret_cast<const std::byte*>(local.data()), local.size()});
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->client);
  const auto v1 = parseProxyV1("PROXY TCP6 2001:db8::1 2001:db8::2 40000 443\r\n");
  ASSERT_TRUE(v1 && v1->client);
  EXPECT_EQ(v1->client->address().to_string(), "2001:db8::1");
  for (const char* bad :
       {"PROXY TCP4 2001:db8::1 10.0.0.1 1 2\r\n", "PROXY TCP4 10.0.0.1 10.0.0.2 70000 1\r\n",
        "PROXY TCP4 10.0.0.1 10.0.0.2 1 2\n", "PROXY UDP4 10.0.0.1 10.0.0.2 1 2\r\n"}) {
    EXPECT_FALSE(parseProxyV1(bad)) << bad;
  }
  auto shortened = v2.substr(0, v2.size() - 1);
  EXPECT_FALSE(parseProxyV2({reinterpret_cast<const std::byte*>(shortened.data()), shortened.size()}));

  const auto blocks = AddressBlocks::parse("10.0.0.0/8,127.0.0.2/32,2001:db8::/32,172.16.0.0/12");
  ASSERT_TRUE(blocks) << blocks.error().text;
  for (const char* inside :
       {"10.200.1.1", "127.0.0.2", "2001:db8:ffff::1", "::ffff:10.0.0.1", "172.31.255.255"})
    EXPECT_TRUE(blocks->contains(asio::ip::make_address(inside))) << inside;
  for (const char* outside : {"11.0.0.1", "127.0.0.1", "2001:db9::1", "172.32.0.0"})
    EXPECT_FALSE(blocks->contains(asio::ip::make_address(outside))) << outside;
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "relay.example.org", ""})
    EXPECT_FALSE(AddressBlocks::parse(bad)) << bad;
}

// A raw connection from a chosen loopback address.
struct RawConnection {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};

  RawConnection(const std::string& from, std::uint16_t port) {
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::address_v4::loopback(), port});
  }
  void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
  // What the relay answers up to the end of its header (everything when it closes first).
  std::string answer() {
    std::string text;
    boost::system::error_code error;
    char byte;
    while (text.find("\r\n\r\n") == std::string::npos &&
           asio::read(socket, asio::buffer(&byte, 1), error) == 1)
      text += byte;
    return text;
  }
};

const std::string plainRequest = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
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
  ASSERT_TRUE(agent->receive().has_value());
  ASSERT_EQ(open(clientTarget("alpha-secret-of-the-lab", 41300), first), 101u);
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", 41300), second), 429u);

  std::ofstream(tokens) << "alpha-secret-of-the-lab name=lab max-tunnels=2\nbeta-secret-of-the-lab\n";
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.logged("event=tokens-reloaded tokens=2 added=0 removed=0")) << relay.log();
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", 41300), second), 101u);
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", 41300), third), 429u);

  std::ofstream(tokens) << "alpha-secret-of-the-lab name=lab\nbeta-secret-of-the-lab max-tunnels=many\n";
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.logged("event=reload-failed part=tokens")) << relay.log();
  EXPECT_NE(relay.log().find("line 2: max-tunnels must be a whole number"), std::string::npos) << relay.log();
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", 41300), third), 429u) << "the old limits went";

  // A token too short to resist guessing fails a reload like a malformed line.
  std::ofstream(tokens) << "alpha-secret-of-the-lab name=lab max-tunnels=3\nbeta-secret-of-the-lab\nshort-secret\n";
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.logged("line 3: a token must be at least 16 characters long")) << relay.log();
  EXPECT_EQ(open(clientTarget("alpha-secret-of-the-lab", 41300), third), 429u) << "the old limits went";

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
