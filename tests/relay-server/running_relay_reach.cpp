// Reaches a relay that runs outside the test, as a client would: over TLS to localhost, trusting
// one CA file. The package check runs it against the installed relay. Not part of ctest: it
// needs a running relay, named by
//   VARNWICK_REACH_PORT   the relay's port on 127.0.0.1
//   VARNWICK_REACH_CA     the CA certificate that issued the relay's certificate
//   VARNWICK_REACH_TOKEN  a token the relay accepts
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/relay-server/relay_fixture.hpp"

namespace varnwick::testing {
namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(RunningRelay, JoinsAClientToARegisteredDevice) {
  const std::string port = setting("VARNWICK_REACH_PORT");
  const std::string ca = setting("VARNWICK_REACH_CA");
  const std::string token = setting("VARNWICK_REACH_TOKEN");
  ASSERT_FALSE(port.empty() || ca.empty() || token.empty())
      << "VARNWICK_REACH_PORT, _CA and _TOKEN name the relay";
  const RelayAddress address{static_cast<std::uint16_t>(std::stoi(port)), ca};
  const std::string deviceId = "reach-" + std::to_string(::getpid());

  boost::asio::io_context io;
  const auto connect = [&](const std::string& target, unsigned status) {
    auto peer = std::make_unique<RelayPeer>(io, address);
    EXPECT_EQ(peer->open(target), status) << target;
    return peer;
  };
  connect(agentTarget(token + "-not-accepted", deviceId), 401);

  auto agent = connect(agentTarget(token, deviceId), 101);
  agent->sendText(R"({"deviceId":")" + deviceId + R"(","model":"Reach","type":"register"})");
  const auto ack = agent->receive();
  ASSERT_TRUE(ack.has_value() && ack->kind == Incoming::Kind::text) << "no register-ack";
  const auto message = nlohmann::json::parse(ack->data, nullptr, false);
  ASSERT_TRUE(message.is_object() && message.value("type", "") == "register-ack") << ack->data;
  const auto remotePort = message.value("remotePort", std::uint16_t{0});
  ASSERT_NE(remotePort, 0) << ack->data;

  auto client = connect(clientTarget(token, remotePort), 101);
  const std::string connId = RelayFixture::nextTunnelOpen(*agent);
  ASSERT_FALSE(connId.empty()) << "no tunnel-open";
  auto device = connect(deviceTarget(token, deviceId, connId), 101);

  client->sendBinary("host:version");
  const auto toDevice = device->receive();
  ASSERT_TRUE(toDevice.has_value());
  EXPECT_EQ(toDevice->data, "host:version");
  device->sendBinary("OKAY0004002a");
  const auto toClient = client->receive();
  ASSERT_TRUE(toClient.has_value());
  EXPECT_EQ(toClient->data, "OKAY0004002a");
}

}  // namespace
}  // namespace varnwick::testing
