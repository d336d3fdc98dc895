/*
 * Runs a relay server inside the test process and builds the targets, device ids, registrations
 * and tunnels that tests use against it. The constructor opens the server before starting it, so
 * the ephemeral ports are known when peers connect. Registrations and tunnels go through
 * connect(), which records a wrong status as a test failure and still returns the peer. A tunnel
 * needs an Agent from registerDevice(): its port addresses the client, and its peer receives the
 * connId the device side must present.
 */
#include "tests/relay-server/relay_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "relay-server/transport/server_tls.hpp"

namespace varnwick::testing {

using namespace relay_server;

TokenKeys deriveTokenKeysOf(std::string_view token) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return deriveTokenKeys(digest);
}

std::uint16_t homePort(const std::string& token, const std::string& deviceId, PortRange range) {
  return candidatePort(deriveTokenKeysOf(token), deviceId, 0, range);
}

// Tries ids in turn and compares their first candidate port. The keys are derived once, as they
// depend on the token alone. A port outside `range` is never met, and the search ends in the
// exception after a million ids.
std::string deviceWithHome(const std::string& token, std::uint16_t port, PortRange range,
                           const std::string& prefix) {
  const auto keys = deriveTokenKeysOf(token);
  for (int index = 0; index < 1'000'000; ++index) {
    auto deviceId = prefix + std::to_string(index);
    if (candidatePort(keys, deviceId, 0, range) == port) return deviceId;
  }
  throw std::runtime_error("no device id with that home port");
}

// Text that is not a JSON object also gives 0: parsing with `false` returns a discarded value
// instead of throwing.
std::uint16_t ackedPort(const std::string& ack) {
  const auto message = nlohmann::json::parse(ack, nullptr, false);
  return message.is_object() ? message.value("remotePort", std::uint16_t{0}) : 0;
}

RelayLimits testLimits() {
  RelayLimits limits;
  limits.connections = {.total = 200, .perAddress = 100, .perToken = 50};
  limits.maxPendingPerToken = 8;
  limits.maxMessageBytes = 1024 * 1024;
  limits.handshakeTimeout = std::chrono::seconds(5);
  limits.tunnelTimeout = std::chrono::seconds(5);
  limits.agentIdleTimeout = std::chrono::seconds(60);
  return limits;
}

std::string encodeValue(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes are taken as unsigned because isalnum must not get a negative value and the shift
  // must stay within the 16 digits. A space (0x20) becomes %20, and 令 becomes %E4%BB%A4.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  return encoded;
}

std::string agentTarget(const std::string& token, const std::string& deviceId) {
  return "/?role=agent&deviceId=" + encodeValue(deviceId) + "&token=" + encodeValue(token);
}

std::string deviceTarget(const std::string& token, const std::string& deviceId, const std::string& connId) {
  return "/?role=adb-agent&deviceId=" + encodeValue(deviceId) + "&connId=" + encodeValue(connId) +
         "&token=" + encodeValue(token);
}

std::string clientTarget(const std::string& token, std::uint16_t port) {
  return "/?role=adb-client&port=" + std::to_string(port) + "&token=" + encodeValue(token);
}

TokenList RelayFixture::tokens(const std::vector<TokenSettings>& settings) {
  std::vector<TokenList::Line> lines{{1, alphaToken}, {2, betaToken}};
  // Settings beyond the two tokens are ignored, and a token without an entry keeps the defaults.
  for (std::size_t index = 0; index < settings.size() && index < lines.size(); ++index)
    lines[index].settings = settings[index];
  return TokenList(lines);
}

RelayFixture::RelayFixture(bool tls, RelayLimits limits, const std::vector<TokenSettings>& settings,
                           AdminLimits admin) {
  std::shared_ptr<boost::asio::ssl::context> context;
  if (tls) {
    pki_ = std::make_unique<TestPki>();
    const auto issued = pki_->issue();
    context = required(loadServerTls(issued.certificateFile, issued.keyFile));
    address_.caFile = pki_->caFile();
  }
  RelayConfig config;
  config.listen = {boost::asio::ip::address_v4::loopback(), 0};
  config.ports = fixturePorts;
  config.threads = 3;
  config.limits = limits;
  config.admin = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
  config.adminLimits = admin;
  server_ = std::make_unique<RelayServer>(config, tokens(settings), context);
  // open() binds port 0 and returns the port the system chose; the admin port is read after it for
  // the same reason.
  address_.port = required(server_->open()).port();
  adminPort_ = server_->adminEndpoint()->port();
  server_->start();
}

RelayFixture::~RelayFixture() {
  server_->stop();
  server_->wait();
  // A destructor must not throw, so a forced stop is recorded as a failure of the running test.
  if (server_->stopWasForced()) ADD_FAILURE() << "the relay's stop had to be forced: a connection escaped it";
}

std::unique_ptr<RelayPeer> RelayFixture::connect(const std::string& target, unsigned status) {
  auto peer = std::make_unique<RelayPeer>(io_, address_);
  EXPECT_EQ(peer->open(target), status) << target;
  return peer;
}

RelayFixture::Agent RelayFixture::registerDevice(const std::string& token, const std::string& deviceId,
                                                 const std::string& model) {
  Agent agent{connect(agentTarget(token, deviceId)), 0};
  agent.peer->sendText(nlohmann::json{{"deviceId", deviceId}, {"model", model}, {"type", "register"}}.dump());
  const auto ack = agent.peer->receive();
  if (!ack || ack->kind != Incoming::Kind::text) {
    ADD_FAILURE() << "no register-ack: "
                  << (ack ? "kind " + std::to_string(static_cast<int>(ack->kind)) + " " + ack->data
                          : "nothing");
    return agent;
  }
  // Unlike the checks around it, malformed text throws here and ends the test.
  const auto message = nlohmann::json::parse(ack->data);
  EXPECT_EQ(message.size(), 2u) << ack->data;
  EXPECT_EQ(message.value("type", ""), "register-ack");
  agent.port = message.value("remotePort", std::uint16_t{0});
  return agent;
}

// Takes one message off the agent's connection whatever it is, so an unexpected one is consumed
// and gives "".
std::string RelayFixture::nextTunnelOpen(RelayPeer& agent) {
  const auto request = agent.receive();
  if (!request || request->kind != Incoming::Kind::text) return "";
  const auto message = nlohmann::json::parse(request->data, nullptr, false);
  if (!message.is_object() || message.size() != 2 || message.value("type", "") != "tunnel-open") return "";
  return message.value("connId", "");
}

RelayFixture::Tunnel RelayFixture::openTunnel(Agent& agent, const std::string& token,
                                              const std::string& deviceId) {
  Tunnel tunnel;
  // The client must come first: its arrival makes the relay send the agent the connId that the
  // device connection then names.
  tunnel.client = connect(clientTarget(token, agent.port));
  tunnel.connId = nextTunnelOpen(*agent.peer);
  EXPECT_FALSE(tunnel.connId.empty());
  tunnel.device = connect(deviceTarget(token, deviceId, tunnel.connId));
  return tunnel;
}

}  // namespace varnwick::testing
