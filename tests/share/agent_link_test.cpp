// The agent link against a scripted relay: registration, the messages it acts on and the ones it
// ignores, the tunnels it opens, its pauses and reconnections, and where it notices a stop.
#include "share/agent_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "tests/share/adb_stand_in.hpp"
#include "tests/share/log_messages.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/tcp_forwarder.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using control::Role;
using testing::eventually;
using testing::PeerConnection;
using testing::PeerMessageKind;
using namespace std::chrono_literals;

const std::string serial = "emulator-5554";
const std::string model = "Pixel_7 令";
const std::string token = "tok&=#令 of the lab team";
const std::string encodedToken = "tok%26%3D%23%E4%BB%A4%20of%20the%20lab%20team";
const std::string registration = "{\"deviceId\":\"emulator-5554\",\"model\":\"Pixel_7 令\",\"type\":\"register\"}";
const std::string online = serial + ": 已上线中继";
const std::string tunnelOpened = serial + ": 设备隧道已建立";
const std::string tunnelClosed = serial + ": 设备隧道已关闭";

std::string tunnelTarget(const std::string& connId) {
  return "/?role=adb-agent&deviceId=emulator-5554&connId=" + connId + "&token=" + encodedToken;
}

std::string tunnelOpen(const std::string& connId) {
  return R"({"type":"tunnel-open","connId":")" + connId + "\"}";
}

// The link runs on a thread the test owns, so every test can wait for its end; the tunnels it
// starts are detached as in the program and are ended by dropping their relay side.
class AgentLink : public ::testing::Test {
 protected:
  AgentLink() { state.setRunning(Role::share, true); }

  ~AgentLink() override {
    state.setRunning(Role::share, false);
    peer.reset();  // every relay connection drops, so an online link notices the stop at once
    if (link.joinable()) link.join();
    EXPECT_TRUE(eventually([this] { return countMessage(state, tunnelOpened) == countMessage(state, tunnelClosed); }))
        << "a device tunnel is still open";
  }

  void startLink(const std::string& relayHost, std::shared_ptr<relay::SpareTunnels> spares = nullptr) {
    const ShareSettings settings{relay::RelayEndpoint(relayHost), standIn.endpoint(), adb::AdbTool::inFolders({})};
    link = std::thread(runAgentLink, serial, model, token, state, settings, std::move(spares));
  }

  // The link's next connection at the peer, checked for its URL and for the registration as its
  // first message; null when none came.
  std::shared_ptr<PeerConnection> nextRegistered() {
    auto connection = peer->nextConnection();
    if (!connection) return nullptr;
    EXPECT_EQ(connection->target(), "/?role=agent&deviceId=emulator-5554&token=" + encodedToken);
    const auto first = connection->nextMessage();
    EXPECT_TRUE(first && first->kind == PeerMessageKind::text) << "no registration";
    if (first) {
      EXPECT_EQ(first->payload, registration);
    }
    return connection;
  }

  std::shared_ptr<PeerConnection> startOnline() {
    startLink(peer->host());
    auto connection = nextRegistered();
    EXPECT_TRUE(eventually([this] { return countMessage(state, online) == 1; }));
    return connection;
  }

  // A tunnel's relay side carries bytes to the ADB stand-in and its echo back.
  static void expectCarries(PeerConnection& tunnel, const std::string& bytes) {
    ASSERT_TRUE(tunnel.sendBinary(bytes));
    std::string back;
    for (const auto& message : tunnel.binaryMessages(bytes.size())) back += message;
    EXPECT_EQ(back, bytes);
  }

  testing::TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  testing::ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  testing::ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  AdbStandIn standIn;
  control::ControlState state;
  std::optional<testing::ScriptedRelayPeer> peer{std::in_place, certificate};
  std::thread link;
};

TEST_F(AgentLink, RegistersFirstAndThenOnlyListens) {
  const auto agent = startOnline();
  ASSERT_TRUE(agent);
  // No ping, no heartbeat, nothing after the registration; a silent relay keeps it online.
  EXPECT_FALSE(agent->nextMessage(300ms));
  EXPECT_FALSE(agent->waitForEnd(0ms));
  EXPECT_EQ(logMessages(state), std::vector<std::string>{online});
}

TEST_F(AgentLink, EachAcknowledgementLogsItsRemotePort) {
  const auto agent = startOnline();
  ASSERT_TRUE(agent);
  const std::vector<std::pair<std::string, std::string>> acknowledgements{
      {R"({"type":"register-ack","remotePort":40001})", serial + ": 远程端口 40001"},
      {R"({"remotePort":"40001","type":"register-ack","note":"x"})", serial + ": 远程端口 \"40001\""},
      {R"({"type":"register-ack"})", serial + ": 远程端口 null"},
      {R"({"type":"register-ack","remotePort":{"port":40001,"host":"令"}})",
       serial + ": 远程端口 {\"host\":\"令\",\"port\":40001}"},
  };
  std::vector<std::string> expected{online};
  for (const auto& [text, line] : acknowledgements) {
    ASSERT_TRUE(agent->sendText(text));
    expected.push_back(line);
  }
  // Nested beyond what is read: ignored, and the link goes on with the next message.
  ASSERT_TRUE(agent->sendText(R"({"type":"register-ack","remotePort":)" + std::string(200'000, '[') +
                              std::string(200'000, ']') + "}"));
  ASSERT_TRUE(agent->sendText(R"({"type":"register-ack","remotePort":40002})"));
  expected.push_back(serial + ": 远程端口 40002");

  EXPECT_TRUE(eventually([&] { return logMessages(state) == expected; })) << ::testing::PrintToString(logMessages(state));
  EXPECT_FALSE(agent->waitForEnd(0ms));
}

TEST_F(AgentLink, EveryTunnelOpenStartsItsOwnTunnelToTheAdbServer) {
  const auto agent = startOnline();
  ASSERT_TRUE(agent);
  // No acknowledgement first: it is not needed. A repeated connId opens a second tunnel.
  const std::vector<std::string> connIds{"a", "b", "c", "a"};
  for (const auto& connId : connIds) ASSERT_TRUE(agent->sendText(tunnelOpen(connId)));

  std::map<std::string, int> targets;
  std::vector<std::shared_ptr<PeerConnection>> tunnels;
  for (std::size_t i = 0; i < connIds.size(); ++i) {
    auto tunnel = peer->nextConnection();
    ASSERT_TRUE(tunnel) << "only " << i << " tunnels reached the relay";
    ++targets[tunnel->target()];
    tunnels.push_back(std::move(tunnel));
  }
  EXPECT_EQ(targets, (std::map<std::string, int>{{tunnelTarget("a"), 2}, {tunnelTarget("b"), 1}, {tunnelTarget("c"), 1}}));

  EXPECT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == connIds.size(); }));
  std::multiset<std::string> sent;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const std::string bytes = "host:transport:" + std::to_string(i);
    expectCarries(*tunnels[i], bytes);
    sent.insert(bytes);
  }
  ASSERT_EQ(standIn.connections(), connIds.size());
  std::multiset<std::string> arrived;
  for (std::size_t i = 0; i < connIds.size(); ++i) arrived.insert(standIn.received(i));
  EXPECT_EQ(arrived, sent);

  for (const auto& tunnel : tunnels) tunnel->drop();
  EXPECT_TRUE(eventually([&] { return countMessage(state, tunnelClosed) == connIds.size(); }));
  // The link itself carried none of it and is still online.
  EXPECT_FALSE(agent->waitForEnd(0ms));
  EXPECT_EQ(countMessage(state, online), 1u);
}

TEST_F(AgentLink, IgnoredMessagesChangeNothingAndAnEmptyConnIdStillOpensATunnel) {
  const auto agent = startOnline();
  ASSERT_TRUE(agent);
  for (const char* text : {R"({"type":"tunnel-open","connId":7})", R"({"type":"tunnel-open"})",
                           R"({"type":"Tunnel-Open","connId":"a"})", R"("tunnel-open")", "tunnel-open",
                           R"({"type":7,"connId":"a"})", R"([{"type":"tunnel-open","connId":"a"}])"}) {
    ASSERT_TRUE(agent->sendText(text));
  }
  ASSERT_TRUE(agent->sendBinary(tunnelOpen("binary")));
  ASSERT_TRUE(agent->sendPing("ping"));
  ASSERT_TRUE(agent->sendText(tunnelOpen("")));

  const auto tunnel = peer->nextConnection();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->target(), tunnelTarget(""));
  EXPECT_FALSE(peer->nextConnection(500ms)) << "an ignored message opened a tunnel";
  ASSERT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == 1; }));
  expectCarries(*tunnel, "host:devices");

  tunnel->drop();
  EXPECT_TRUE(eventually([&] { return countMessage(state, tunnelClosed) == 1; }));
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{online, tunnelOpened, tunnelClosed}));
  EXPECT_FALSE(agent->waitForEnd(0ms));
}

// Every connection of the link passes a forwarder that counts them: the link's own, the first
// tunnel's, the spare opened after it; the second tunnel takes the spare, and one more replaces it.
TEST_F(AgentLink, ATunnelThatFollowsAnotherTakesShareModesSpare) {
  std::filesystem::last_write_time(pki.caFile(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  testing::TcpForwarder front(0, tcp::endpoint(asio::ip::address_v4::loopback(), peer->port()));
  const relay::RelayEndpoint endpoint("127.0.0.1:" + std::to_string(front.port()));
  // The spare's thread is detached and may outlive the fixture: it holds the state's flags, as in
  // the program, not the fixture.
  auto spares =
      std::make_shared<relay::SpareTunnels>(endpoint, [state = state] { return state.isRunning(Role::share); });
  startLink("127.0.0.1:" + std::to_string(front.port()), spares);
  const auto agent = nextRegistered();
  ASSERT_TRUE(agent);

  ASSERT_TRUE(agent->sendText(tunnelOpen("first")));
  const auto first = peer->nextConnection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target(), tunnelTarget("first"));
  ASSERT_TRUE(eventually([&] { return front.accepted() == 3; }));

  ASSERT_TRUE(agent->sendText(tunnelOpen("second")));
  const auto second = peer->nextConnection();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->target(), tunnelTarget("second"));
  ASSERT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == 2; }));
  expectCarries(*second, "host:version");
  EXPECT_TRUE(eventually([&] { return front.accepted() == 4; }));
  EXPECT_FALSE(peer->nextConnection(300ms));
  EXPECT_EQ(front.accepted(), 4) << "the second tunnel opened a connection of its own";
  first->drop();
  second->drop();
}

enum class LastMessage { binary, ping, tunnelOpen };

std::string nameOf(LastMessage message) {
  switch (message) {
    case LastMessage::binary: return "Binary";
    case LastMessage::ping: return "Ping";
    case LastMessage::tunnelOpen: return "TunnelOpen";
  }
  return "Unknown";
}
void PrintTo(LastMessage message, std::ostream* out) { *out << nameOf(message); }

class AgentLinkStoppedOnline : public AgentLink, public ::testing::WithParamInterface<LastMessage> {};

// The flag is read only before a receive: the stop takes effect once the next message, of any
// kind, has been handled.
TEST_P(AgentLinkStoppedOnline, NoticesTheStopOnlyAfterTheNextMessage) {
  const auto agent = startOnline();
  ASSERT_TRUE(agent);
  // The link reads the flag just after it writes its online line; nothing it does shows when it
  // has, so it is given a moment to reach its first receive before the stop.
  std::this_thread::sleep_for(100ms);
  state.setRunning(Role::share, false);
  EXPECT_FALSE(agent->waitForEnd(300ms)) << "a silent relay keeps the stopped link connected";

  switch (GetParam()) {
    case LastMessage::binary: ASSERT_TRUE(agent->sendBinary("x")); break;
    case LastMessage::ping: ASSERT_TRUE(agent->sendPing("p")); break;
    case LastMessage::tunnelOpen: ASSERT_TRUE(agent->sendText(tunnelOpen("late"))); break;
  }
  ASSERT_TRUE(agent->waitForEnd());
  EXPECT_FALSE(agent->closeFrameReceived());
  link.join();

  std::vector<std::string> expected{online};
  if (GetParam() == LastMessage::tunnelOpen) {
    // Handled before the stop was noticed: the tunnel opens and lives on after the link.
    const auto tunnel = peer->nextConnection();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->target(), tunnelTarget("late"));
    ASSERT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == 1; }));
    expectCarries(*tunnel, "host:version");
    tunnel->drop();
    EXPECT_TRUE(eventually([&] { return countMessage(state, tunnelClosed) == 1; }));
    expected.insert(expected.end(), {tunnelOpened, tunnelClosed});
  }
  EXPECT_FALSE(peer->nextConnection(300ms)) << "the stopped link connected again";
  EXPECT_EQ(logMessages(state), expected);
}

INSTANTIATE_TEST_SUITE_P(Messages, AgentLinkStoppedOnline,
                         ::testing::Values(LastMessage::binary, LastMessage::ping, LastMessage::tunnelOpen),
                         [](const auto& info) { return nameOf(info.param); });

TEST_F(AgentLink, StopDuringAnAttemptEndsTheLinkAfterItsOneFailureLine) {
  // A relay that takes the TCP connection and never answers the TLS handshake holds the attempt.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  startLink("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  tcp::socket held(io);
  bool accepted = false;
  silent.async_accept(held, [&accepted](boost::system::error_code error) { accepted = !error; });
  io.run_for(10s);
  ASSERT_TRUE(accepted);

  state.setRunning(Role::share, false);
  held.close();
  link.join();

  const auto messages = logMessages(state);
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with(serial + ": 中继连接失败：")) << messages[0];
  silent.non_blocking(true);
  boost::system::error_code none;
  silent.accept(none);
  EXPECT_EQ(none, asio::error::would_block) << "the stopped link made another attempt";
}

TEST_F(AgentLink, UnreachableRelayIsTriedAgainAfterEachPauseUntilAStopInThePause) {
  // Bound but not listening: every connection attempt is refused.
  asio::io_context io;
  tcp::acceptor refusing(io);
  refusing.open(tcp::v4());
  refusing.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  startLink("127.0.0.1:" + std::to_string(refusing.local_endpoint().port()));

  const std::string failure = serial + ": 中继连接失败：IO error: Connection refused (os error 111)";
  ASSERT_TRUE(eventually([&] { return countMessage(state, failure) == 2; }));
  state.setRunning(Role::share, false);  // the link is in its pause now
  link.join();
  EXPECT_EQ(logMessages(state), std::vector<std::string>(2, failure));
}

TEST_F(AgentLink, ConnectsAndRegistersAgainAfterTheRelayDropsIt) {
  const auto first = startOnline();
  ASSERT_TRUE(first);
  first->drop();

  const auto second = nextRegistered();
  ASSERT_TRUE(second) << "no new connection after the pause";
  EXPECT_TRUE(eventually([this] { return countMessage(state, online) == 2; }));
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{online, online}));
}

}  // namespace
}  // namespace varnwick::share
