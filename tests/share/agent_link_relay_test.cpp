// The agent link against the real relay server: when share mode is stopped and started again
// with another token, the relay holds the new start's registration only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "relay-server/server/relay_server.hpp"
#include "relay-server/transport/server_tls.hpp"
#include "share/agent_link.hpp"
#include "tests/share/log_messages.hpp"
#include "tests/support/echo_server.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::share {
namespace {

namespace asio = boost::asio;
using control::Role;
using testing::eventually;
using namespace std::chrono_literals;

const std::string oldToken = "old-team-token-0123456789";
const std::string newToken = "new-team-token-9876543210";

TEST(AgentLinkAtTheRelay, AStartWithAnotherTokenLeavesNoRegistrationUnderTheOldOne) {
  testing::TestPki pki;
  testing::ScopedEnvironment roots{"SSL_CERT_FILE", pki.caFile().string()};
  relay_server::RelayConfig config;
  config.listen = {asio::ip::address_v4::loopback(), 0};
  config.ports = {42000, 42009};
  const auto certificate = pki.issue();
  relay_server::RelayServer relay(
      config, relay_server::TokenList::fromTokens({oldToken, newToken}),
      relay_server::loadServerTls(certificate.certificateFile, certificate.keyFile).value());
  const relay::RelayEndpoint endpoint("127.0.0.1:" + std::to_string(relay.open().value().port()));
  relay.start();
  testing::EchoServer adbServer;
  const ShareSettings settings{endpoint, adbServer.endpoint(), adb::AdbTool()};

  // Share mode's start and stop as they act on the link: the flag and the start's own run. The
  // relay, which pings only now and then, sends nothing in between.
  const control::ControlState state;
  std::vector<std::thread> links;
  const auto start = [&](const std::string& token) {
    state.setRunning(Role::share, true);
    links.emplace_back(runAgentLink, "device-1", "Pixel_7", token, state, settings,
                       state.beginRun(Role::share), nullptr);
  };
  const auto registered = [&](std::size_t times) {
    return eventually([&] {
      const auto messages = logMessages(state);
      return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
               return message.starts_with("device-1: 远程端口 ");
             }) == static_cast<std::ptrdiff_t>(times);
    });
  };

  start(oldToken);
  ASSERT_TRUE(registered(1));
  EXPECT_EQ(relay.openConnections(), 1u);

  state.setRunning(Role::share, false);
  state.endRun(Role::share);
  start(newToken);
  ASSERT_TRUE(registered(2));
  EXPECT_TRUE(eventually([&] { return relay.openConnections() == 1u; }, 1s))
      << relay.openConnections() << " agent connections: the old token's link is still registered";

  state.setRunning(Role::share, false);
  state.endRun(Role::share);
  EXPECT_TRUE(eventually([&] { return relay.openConnections() == 0u; }, 1s));
  for (auto& link : links) link.join();
  relay.stop();
  relay.wait();
}

}  // namespace
}  // namespace varnwick::share
