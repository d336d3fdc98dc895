// The relay server against real WebSocket clients on loopback: registration, tunnels, token
// isolation, refusals, the ends of a tunnel, time-outs, limits and back-pressure.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <tuple>

#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::testing {
namespace {

using relay_server::RelayLimits;
using Kind = Incoming::Kind;

// The peer's connection ends: dropped by the relay, without a close frame and with no message
// before the end.
void expectDropped(RelayPeer& peer, const char* who) {
  const auto incoming = peer.receive();
  ASSERT_TRUE(incoming.has_value()) << who << " was not dropped";
  EXPECT_EQ(incoming->kind, Kind::ended) << who << " got a message: " << incoming->data.size() << " bytes";
  EXPECT_FALSE(incoming->closeFrame) << who << " got a close frame";
}

void expectBinary(RelayPeer& peer, const std::string& expected) {
  const auto incoming = peer.receive();
  ASSERT_TRUE(incoming.has_value()) << "nothing arrived";
  ASSERT_EQ(incoming->kind, Kind::binary);
  EXPECT_EQ(incoming->data.size(), expected.size());
  EXPECT_TRUE(incoming->data == expected) << "the bytes differ";
}

class RelayTransportTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelayTransportTest, RegistersAndCarriesATunnelBothWaysByteForByte) {
  RelayFixture relay(GetParam());
  auto agent = relay.registerDevice(alphaToken, "emulator-5554");
  EXPECT_EQ(agent.port, homePort(alphaToken, "emulator-5554"));  // derived from the device alone

  auto client = relay.connect(clientTarget(alphaToken, agent.port));
  const auto request = agent.peer->receive();
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->kind, Kind::text);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(request->data, match,
                               std::regex(R"re(\{"connId":"([0-9a-f]{32})","type":"tunnel-open"\})re")))
      << request->data;
  auto device = relay.connect(deviceTarget(alphaToken, "emulator-5554", match[1]));

  // The client speaks first, as an ADB client does, then both sides in turn; one message of
  // each direction is 1 MiB, the largest the relay carries, and one is empty.
  const std::string hello = "000chost:version";
  const std::string big = randomBytes(1024 * 1024);
  const std::string bigBack = randomBytes(1024 * 1024);
  client->sendBinary(hello);
  expectBinary(*device, hello);
  device->sendBinary(big);
  expectBinary(*client, big);
  client->sendBinary(bigBack);
  expectBinary(*device, bigBack);
  device->sendBinary("");
  expectBinary(*client, "");
  device->startSending({"one", "two", "three"});
  expectBinary(*client, "one");
  expectBinary(*client, "two");
  expectBinary(*client, "three");

  // The client goes: the device side is dropped, as a tunnel ends.
  client.reset();
  expectDropped(*device, "device");
  EXPECT_EQ(device->pingsSeen(), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(RelayServer, KeepsAnotherTokensClientAwayFromTheDevice) {
  RelayFixture relay;
  auto agent = relay.registerDevice(alphaToken, "serial-a");

  // Another token's client finds no device on that port, and its request never reaches the
  // device: the next tunnel-open the agent gets is the one of the owner's client below.
  relay.connect(clientTarget(betaToken, agent.port), 404);
  auto client = relay.connect(clientTarget(alphaToken, agent.port));
  const std::string connId = RelayFixture::nextTunnelOpen(*agent.peer);
  ASSERT_FALSE(connId.empty());

  // Only the same token and device may answer the request.
  relay.connect(deviceTarget(betaToken, "serial-a", connId), 404);
  relay.connect(deviceTarget(alphaToken, "serial-b", connId), 404);
  auto device = relay.connect(deviceTarget(alphaToken, "serial-a", connId));
  client->sendBinary("shell:ls");
  expectBinary(*device, "shell:ls");

  // Once joined, the connId is used up.
  relay.connect(deviceTarget(alphaToken, "serial-a", connId), 404);
}

TEST(RelayServer, GivesAReconnectingDeviceItsPortBack) {
  RelayFixture relay;
  auto first = relay.registerDevice(alphaToken, "serial-a");
  auto other = relay.registerDevice(alphaToken, "serial-b");
  // The same deviceId under another token is another device, in that token's own port space.
  auto foreign = relay.registerDevice(betaToken, "serial-a");
  EXPECT_NE(other.port, first.port);
  EXPECT_NE(foreign.port, 0);

  // A second connection of the same device while the first lives (a reconnect before the relay
  // noticed the old one's end) shares the port; a tunnel goes to the newest connection.
  auto second = relay.registerDevice(alphaToken, "serial-a");
  EXPECT_EQ(second.port, first.port);
  auto client = relay.connect(clientTarget(alphaToken, first.port));
  EXPECT_FALSE(RelayFixture::nextTunnelOpen(*second.peer).empty());

  // Both gone, then back: the same port, also after other devices came and went.
  const std::uint16_t port = first.port;
  first.peer.reset();
  second.peer.reset();
  client.reset();
  EXPECT_TRUE(eventually([&] {
    RelayPeer probe(relay.io(), relay.address());
    return probe.open(clientTarget(alphaToken, port)) == 404;
  }));
  auto passer = relay.registerDevice(alphaToken, "serial-c");
  EXPECT_NE(passer.port, port);
  auto back = relay.registerDevice(alphaToken, "serial-a");
  EXPECT_EQ(back.port, port);
}

struct RefusalCase {
  const char* name;
  std::string target;
  unsigned status;
};

void PrintTo(const RefusalCase& value, std::ostream* out) { *out << value.name; }

class RelayRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RelayRefusalTest, AnswersTheUpgradeWithItsStatus) {
  RelayFixture relay;
  // A device on 40000 and none on 40009, which the targets name.
  auto agent = relay.registerDevice(alphaToken, deviceWithHome(alphaToken, 40000));
  ASSERT_EQ(agent.port, 40000);
  relay.connect(GetParam().target, GetParam().status);
}

const std::string alpha = encodeValue(alphaToken);

INSTANTIATE_TEST_SUITE_P(
    Targets, RelayRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownRole", "/?role=relay&deviceId=x&token=" + alpha, 400},
        RefusalCase{"NoRole", "/?deviceId=x&token=" + alpha, 400},
        RefusalCase{"NoToken", "/?role=agent&deviceId=x", 400},
        RefusalCase{"AgentWithoutDeviceId", "/?role=agent&token=" + alpha, 400},
        RefusalCase{"AgentWithEmptyDeviceId", "/?role=agent&deviceId=&token=" + alpha, 400},
        RefusalCase{"DeviceWithoutConnId", "/?role=adb-agent&deviceId=x&token=" + alpha, 400},
        RefusalCase{"ClientWithoutPort", "/?role=adb-client&token=" + alpha, 400},
        RefusalCase{"ClientWithTextPort", "/?role=adb-client&port=abc&token=" + alpha, 400},
        RefusalCase{"ClientWithPortAboveRange", "/?role=adb-client&port=65536&token=" + alpha, 400},
        RefusalCase{"ClientWithPortZero", "/?role=adb-client&port=0&token=" + alpha, 400},
        RefusalCase{"BrokenEscape", "/?role=agent&deviceId=x%G1&token=" + alpha, 400},
        RefusalCase{"RepeatedRole", "/?role=agent&role=adb-client&deviceId=x&token=" + alpha, 400},
        RefusalCase{"WrongToken", "/?role=agent&deviceId=x&token=gamma", 401},
        RefusalCase{"TokenPrefix", "/?role=agent&deviceId=x&token=al%20pha", 401},
        RefusalCase{"EmptyToken", "/?role=adb-client&port=40000&token=", 401},
        RefusalCase{"WrongTokenBeforeUnknownPort", "/?role=adb-client&port=40009&token=gamma-is-not-a-token",
                    401},
        RefusalCase{"ClientOfPortWithoutDevice", "/?role=adb-client&port=40009&token=" + alpha, 404},
        RefusalCase{"ClientOfAnotherTokensDevice",
                    "/?role=adb-client&port=40000&token=" + encodeValue(betaToken), 404},
        RefusalCase{"DeviceWithUnknownConnId", "/?role=adb-agent&deviceId=serial-a&connId=00&token=" + alpha,
                    404},
        RefusalCase{"DeviceWithEmptyConnId", "/?role=adb-agent&deviceId=serial-a&connId=&token=" + alpha,
                    404},
        RefusalCase{"OtherPath", "/relay?role=agent&deviceId=x&token=" + alpha, 404},
        RefusalCase{"ParametersInAnyOrder", "/?token=" + alpha + "&deviceId=x&role=agent", 101}),
    [](const auto& info) { return std::string(info.param.name); });

// How one side ends a joined tunnel.
struct EndingCase {
  const char* name;
  bool byClient;
  void (*end)(RelayPeer&);
};

void PrintTo(const EndingCase& value, std::ostream* out) { *out << value.name; }

class RelayEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(RelayEndingTest, DropsBothSidesWithoutPassingItOn) {
  RelayFixture relay;
  auto agent = relay.registerDevice(alphaToken, "serial-a");
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-a");
  tunnel.client->sendBinary("before");
  expectBinary(*tunnel.device, "before");

  RelayPeer& ender = GetParam().byClient ? *tunnel.client : *tunnel.device;
  RelayPeer& other = GetParam().byClient ? *tunnel.device : *tunnel.client;
  GetParam().end(ender);
  expectDropped(other, "the other side");
  expectDropped(ender, "the ending side");
  EXPECT_EQ(other.pingsSeen(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RelayEndingTest,
    ::testing::Values(EndingCase{"ClientText", true, [](RelayPeer& p) { p.sendText("text"); }},
                      EndingCase{"DeviceText", false, [](RelayPeer& p) { p.sendText("{\"type\":\"x\"}"); }},
                      EndingCase{"ClientPing", true, [](RelayPeer& p) { p.sendPing(); }},
                      EndingCase{"DevicePing", false, [](RelayPeer& p) { p.sendPing(); }},
                      EndingCase{"ClientClose", true, [](RelayPeer& p) { p.sendClose(); }},
                      EndingCase{"DeviceClose", false, [](RelayPeer& p) { p.sendClose(); }},
                      EndingCase{"ClientOversized", true,
                                 [](RelayPeer& p) { p.startSending({randomBytes(1024 * 1024 + 1)}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayServer, EndsATunnelWhoseDeviceNeverAnswers) {
  RelayLimits limits = testLimits();
  limits.tunnelTimeout = std::chrono::milliseconds(300);
  RelayFixture relay(false, limits);
  auto agent = relay.registerDevice(alphaToken, "serial-a");
  auto client = relay.connect(clientTarget(alphaToken, agent.port));
  const std::string connId = RelayFixture::nextTunnelOpen(*agent.peer);
  ASSERT_FALSE(connId.empty());

  expectDropped(*client, "the waiting client");
  relay.connect(deviceTarget(alphaToken, "serial-a", connId), 404);
  // The agent itself stays online.
  auto next = relay.connect(clientTarget(alphaToken, agent.port));
  EXPECT_FALSE(RelayFixture::nextTunnelOpen(*agent.peer).empty());
}

TEST(RelayServer, HoldsBackASenderWhoseFarSideDoesNotRead) {
  RelayFixture relay;
  auto agent = relay.registerDevice(alphaToken, "serial-a");
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-a");

  // 64 MiB is far more than the socket buffers on both legs can take: a relay that kept
  // reading would let every send finish.
  std::deque<std::string> messages;
  for (int index = 0; index < 64; ++index) messages.emplace_back(1024 * 1024, static_cast<char>(index));
  const auto expected = messages;
  tunnel.client->startSending(std::move(messages));
  EXPECT_FALSE(
      tunnel.client->runUntil([&] { return tunnel.client->sendingDone(); }, std::chrono::seconds(2)));

  for (const auto& message : expected) expectBinary(*tunnel.device, message);
  EXPECT_TRUE(
      tunnel.client->runUntil([&] { return tunnel.client->sendingDone(); }, std::chrono::seconds(10)));
}

// Tunnels whose two connections arrive at different worker threads (the relay under test has
// three, taken in turn): bursts both ways at once, each message in order, then each tunnel ends.
TEST_P(RelayTransportTest, CarriesBurstsOfManyTunnelsAtOnceInOrder) {
  RelayFixture relay(GetParam());
  auto agent = relay.registerDevice(alphaToken, "serial-a");
  std::vector<RelayFixture::Tunnel> tunnels;
  tunnels.reserve(6);
  for (int index = 0; index < 6; ++index) tunnels.push_back(relay.openTunnel(agent, alphaToken, "serial-a"));

  // Sizes from one byte to past a bridge chunk, 2 MiB per direction and tunnel: more than the
  // relay holds at once, so every burst waits on its reader along the way.
  const auto burst = [](int seed) {
    std::deque<std::string> messages;
    for (int index = 0; index < 48; ++index) {
      messages.push_back(
          randomBytes(static_cast<std::size_t>(1 + (index * 7919 + seed * 104729) % (80 * 1024))));
    }
    return messages;
  };
  std::vector<std::deque<std::string>> toDevice;
  std::vector<std::deque<std::string>> toClient;
  for (std::size_t index = 0; index < tunnels.size(); ++index) {
    toDevice.push_back(burst(static_cast<int>(2 * index)));
    toClient.push_back(burst(static_cast<int>(2 * index + 1)));
    tunnels[index].client->startSending(toDevice.back());
    tunnels[index].device->startSending(toClient.back());
  }
  for (std::size_t index = 0; index < tunnels.size(); ++index) {
    for (const auto& message : toDevice[index]) expectBinary(*tunnels[index].device, message);
    for (const auto& message : toClient[index]) expectBinary(*tunnels[index].client, message);
  }
  // A side that ends the tunnel (here with a text message) right after a burst its far side has
  // not read yet: the burst still arrives whole, then the far side is dropped.
  for (auto& tunnel : tunnels) {
    std::deque<std::string> last;
    for (int index = 0; index < 24; ++index) last.push_back(randomBytes(16 * 1024));
    tunnel.device->startSending(last);
    tunnel.device->sendText("over");
    for (const auto& message : last) expectBinary(*tunnel.client, message);
    expectDropped(*tunnel.client, "client");
  }
}

TEST(RelayServer, PingsAgentsAndDropsTheSilentOnes) {
  RelayLimits limits = testLimits();
  limits.agentIdleTimeout = std::chrono::milliseconds(400);
  RelayFixture relay(false, limits);
  auto agent = relay.registerDevice(alphaToken, "serial-a");
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-a");

  // While it reads, the agent answers the relay's pings and stays online; the tunnel, idle as
  // long and read all the while, hears nothing.
  EXPECT_FALSE(tunnel.client->receive(std::chrono::milliseconds(1)).has_value());
  EXPECT_FALSE(tunnel.device->receive(std::chrono::milliseconds(1)).has_value());
  EXPECT_FALSE(agent.peer->receive(std::chrono::seconds(2)).has_value());
  EXPECT_GE(agent.peer->pingsSeen(), 2);
  EXPECT_EQ(tunnel.client->pingsSeen(), 0);
  EXPECT_EQ(tunnel.device->pingsSeen(), 0);
  auto client = relay.connect(clientTarget(alphaToken, agent.port));
  EXPECT_FALSE(RelayFixture::nextTunnelOpen(*agent.peer).empty());

  // An agent that stops answering is dropped and its device goes offline.
  auto silent = relay.registerDevice(betaToken, "serial-s");
  EXPECT_TRUE(eventually([&] {
    RelayPeer probe(relay.io(), relay.address());
    return probe.open(clientTarget(betaToken, silent.port)) == 404;
  }));
}

// What a registered agent sends after its register: the relay reads it all, answers a ping and
// a close as the protocol asks, and drops the device only when the agent left or broke a limit.
struct AgentSendsCase {
  const char* name;
  void (*send)(RelayPeer&);
  bool staysOnline;
  bool closeFrameBack;  // when it is dropped: answered with a close frame, not just cut off
};

void PrintTo(const AgentSendsCase& value, std::ostream* out) { *out << value.name; }

class AgentSendsTest : public ::testing::TestWithParam<std::tuple<AgentSendsCase, bool>> {};

TEST_P(AgentSendsTest, KeepsOrDropsTheDeviceAsTheProtocolSays) {
  const auto& [sends, tls] = GetParam();
  RelayFixture relay(tls);
  auto agent = relay.registerDevice(alphaToken, "serial-a");
  sends.send(*agent.peer);
  if (sends.staysOnline) {
    auto client = relay.connect(clientTarget(alphaToken, agent.port));
    EXPECT_FALSE(RelayFixture::nextTunnelOpen(*agent.peer).empty()) << "the device is no longer reached";
    return;
  }
  const auto incoming = agent.peer->receive();
  ASSERT_TRUE(incoming.has_value()) << "the agent was not dropped";
  EXPECT_EQ(incoming->kind, Kind::ended) << incoming->data;
  EXPECT_EQ(incoming->closeFrame, sends.closeFrameBack);
  EXPECT_TRUE(eventually([&] {
    RelayPeer probe(relay.io(), relay.address());
    return probe.open(clientTarget(alphaToken, agent.port)) == 404;
  })) << "the device stays online";
}

INSTANTIATE_TEST_SUITE_P(
    Agents, AgentSendsTest,
    ::testing::Combine(
        ::testing::Values(
            AgentSendsCase{"Text", [](RelayPeer& p) { p.sendText(R"({"type":"status"})"); }, true, false},
            AgentSendsCase{"Binary", [](RelayPeer& p) { p.sendBinary(std::string(4096, 'b')); }, true, false},
            AgentSendsCase{"Ping", [](RelayPeer& p) { p.sendPing(); }, true, false},
            AgentSendsCase{"Close", [](RelayPeer& p) { p.sendClose(); }, false, true},
            AgentSendsCase{"MessageAbove4KiB", [](RelayPeer& p) { p.sendText(std::string(4097, 't')); },
                           false, false}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "OverTls" : "Plain");
    });

// An agent may send its register right behind its upgrade request, before the answer: the
// register's TLS record, read ahead with the request, is still the first thing read.
TEST(RelayServer, TakesARegisterSentRightBehindTheUpgradeRequest) {
  RelayFixture relay(true);
  namespace asio = boost::asio;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(relay.address().caFile->string());
  asio::ssl::stream<asio::ip::tcp::socket> tls(relay.io(), context);
  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
  tls.next_layer().connect({asio::ip::address_v4::loopback(), relay.address().port});
  tls.handshake(asio::ssl::stream_base::client);

  const std::string upgrade =
      "GET " + agentTarget(alphaToken, "serial-a") +
      " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string registration = R"({"deviceId":"serial-a","model":"Pixel","type":"register"})";
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | registration.size());
  frame += std::string(4, '\0');  // a mask of zeros leaves the payload as it is
  frame += registration;
  // Two writes, two TLS records, sent before anything is read.
  asio::write(tls, asio::buffer(upgrade));
  asio::write(tls, asio::buffer(frame));

  std::string answer;
  boost::system::error_code error;
  char chunk[512];
  while (answer.find("register-ack") == std::string::npos && !error) {
    const auto got = tls.read_some(asio::buffer(chunk), error);
    answer.append(chunk, got);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  const auto ack =
      R"({"remotePort":)" + std::to_string(homePort(alphaToken, "serial-a")) + R"(,"type":"register-ack"})";
  EXPECT_NE(answer.find(ack), std::string::npos) << answer;
}

TEST(RelayServer, RefusesConnectionsAboveTheTokenLimits) {
  RelayLimits limits = testLimits();
  limits.connections.perToken = 3;
  limits.maxPendingPerToken = 1;
  RelayFixture relay(false, limits);
  auto agent = relay.registerDevice(alphaToken, "serial-a");           // alpha: 1
  auto waiting = relay.connect(clientTarget(alphaToken, agent.port));  // alpha: 2, one pending
  relay.connect(clientTarget(alphaToken, agent.port), 429);            // a second pending tunnel
  auto beta = relay.registerDevice(betaToken, "serial-b");             // other tokens are not affected
  auto third = relay.connect(agentTarget(alphaToken, "serial-c"));     // alpha: 3
  relay.connect(agentTarget(alphaToken, "serial-d"), 429);
  // A slot comes back when its connection ends.
  third.reset();
  EXPECT_TRUE(eventually([&] {
    RelayPeer probe(relay.io(), relay.address());
    return probe.open(agentTarget(alphaToken, "serial-d")) == 101;
  }));
}

TEST(RelayServer, ClosesConnectionsThatNeverUpgradeOrExceedTheAddressLimit) {
  RelayLimits limits = testLimits();
  limits.handshakeTimeout = std::chrono::milliseconds(300);
  limits.connections.perAddress = 2;
  RelayFixture relay(false, limits);
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint relayEndpoint{asio::ip::address_v4::loopback(), relay.address().port};

  // Two idle connections are dropped after the handshake time-out; a third one while they
  // are open is dropped at once, without an answer.
  asio::ip::tcp::socket first(io), second(io), third(io);
  first.connect(relayEndpoint);
  second.connect(relayEndpoint);
  third.connect(relayEndpoint);
  char byte = 0;
  boost::system::error_code error;
  asio::read(third, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
  asio::read(first, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
  asio::read(second, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
  // Their slots are free again.
  auto agent = relay.connect(agentTarget(alphaToken, "serial-a"));
}

}  // namespace
}  // namespace varnwick::testing
