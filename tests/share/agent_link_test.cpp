// The agent link against a scripted relay: registration, the messages it acts on and the ones it
// ignores, the tunnels it opens, its pauses and reconnections, and how the end of its start's run
// ends it in every state.
#include "share/agent_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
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
const std::string registration =
    "{\"deviceId\":\"emulator-5554\",\"model\":\"Pixel_7 令\",\"type\":\"register\"}";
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
    stopSharing();
    peer.reset();
    if (link.joinable()) link.join();
    EXPECT_TRUE(eventually([this] {
      return countMessage(state, tunnelOpened) == countMessage(state, tunnelClosed);
    })) << "a device tunnel is still open";
  }

  // What share mode's stop does to the link: clears the flag and ends the start's run.
  void stopSharing() {
    state.setRunning(Role::share, false);
    run->end();
  }

  void startLink(const std::string& relayHost, std::shared_ptr<relay::TunnelLauncher> tunnels = nullptr) {
    const ShareSettings settings{relay::RelayEndpoint(relayHost), standIn.endpoint(),
                                 adb::AdbTool::inFolders({})};
    link = std::thread([this, settings, tunnels = std::move(tunnels)] {
      runAgentLink(serial, model, token, state, settings, run, tunnels);
      linkEnded = true;
    });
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

  // A tunnel's relay side opens a device stream at the ADB stand-in (the tunnel carries nothing
  // else unread) and carries bytes to it and their echo back.
  static void expectCarries(PeerConnection& tunnel, const std::string& bytes) {
    ASSERT_TRUE(
        tunnel.sendBinary("001chost:transport:emulator-5554"
                          "0009shell:cat"));
    std::string okays;
    for (const auto& message : tunnel.binaryMessages(8)) okays += message;
    ASSERT_EQ(okays, "OKAYOKAY");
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
  // The run of the share-mode start the link belongs to.
  std::shared_ptr<control::RoleRun> run = std::make_shared<control::RoleRun>();
  std::thread link;
  std::atomic<bool> linkEnded{false};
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

  EXPECT_TRUE(eventually([&] { return logMessages(state) == expected; }))
      << ::testing::PrintToString(logMessages(state));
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
  EXPECT_EQ(targets, (std::map<std::string, int>{
                         {tunnelTarget("a"), 2}, {tunnelTarget("b"), 1}, {tunnelTarget("c"), 1}}));

  EXPECT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == connIds.size(); }));
  std::multiset<std::string> sent;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const std::string bytes = "host:transport:" + std::to_string(i);
    expectCarries(*tunnels[i], bytes);
    sent.insert(bytes);
  }
  ASSERT_EQ(standIn.connections(), connIds.size());
  std::multiset<std::string> arrived;
  for (std::size_t i = 0; i < connIds.size(); ++i) arrived.insert(standIn.carried(i));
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
  // The spare's thread is detached and may outlive the fixture: it holds the run, as in the
  // program, not the fixture.
  auto tunnels = std::make_shared<relay::TunnelLauncher>(endpoint, [run = run] { return run->isOpen(); });
  startLink("127.0.0.1:" + std::to_string(front.port()), tunnels);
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

// Share mode's spare is kept while a device is registered: it waits from the registration on, so
// even the first tunnel, however long after, finds it ready; the stop closes it unused.
TEST_F(AgentLink, ShareModesKeptSpareWaitsFromTheRegistrationAndCarriesTheFirstTunnel) {
  std::filesystem::last_write_time(pki.caFile(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  testing::TcpForwarder front(0, tcp::endpoint(asio::ip::address_v4::loopback(), peer->port()));
  const relay::RelayEndpoint endpoint("127.0.0.1:" + std::to_string(front.port()));
  auto tunnels = std::make_shared<relay::TunnelLauncher>(
      endpoint, [run = run] { return run->isOpen(); }, relay::SpareKeeping::whileLinksUp);
  startLink("127.0.0.1:" + std::to_string(front.port()), tunnels);
  const auto agent = nextRegistered();
  ASSERT_TRUE(agent);
  // The link's own connection and the spare, with no tunnel asked for yet.
  ASSERT_TRUE(eventually([&] { return peer->handshakes() == 2; }));
  EXPECT_EQ(front.accepted(), 2);

  ASSERT_TRUE(agent->sendText(tunnelOpen("first")));
  const auto first = peer->nextConnection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target(), tunnelTarget("first"));
  ASSERT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == 1; }));
  expectCarries(*first, "host:version");
  // The link's, the spare the tunnel took, and the spare after it.
  EXPECT_TRUE(eventually([&] { return front.accepted() == 3; }));
  EXPECT_FALSE(peer->nextConnection(300ms));
  EXPECT_EQ(front.accepted(), 3) << "the first tunnel opened a connection of its own";

  stopSharing();
  EXPECT_TRUE(agent->waitForEnd(1s));
  EXPECT_TRUE(eventually([&] { return peer->endedBeforeUpgrade() == 1; }, 1s))
      << "the spare outlived the stop";
  first->drop();
}

// A link the relay dropped is not registered through its pause: the kept spare goes with it and
// comes back with the next registration.
TEST_F(AgentLink, TheKeptSpareGoesWithTheLinkAndComesBackWithItsRegistration) {
  auto tunnels = std::make_shared<relay::TunnelLauncher>(
      relay::RelayEndpoint(peer->host()), [run = run] { return run->isOpen(); },
      relay::SpareKeeping::whileLinksUp);
  startLink(peer->host(), tunnels);
  const auto agent = nextRegistered();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(eventually([&] { return peer->handshakes() == 2; }));

  agent->drop();
  EXPECT_TRUE(eventually([&] { return peer->endedBeforeUpgrade() == 1; }, 1s))
      << "the spare stayed while no link was registered";
  EXPECT_EQ(peer->handshakes(), 2) << "a connection opened while no link was registered";

  const auto again = nextRegistered();
  ASSERT_TRUE(again);
  EXPECT_TRUE(eventually([&] { return peer->handshakes() == 4; }));
  EXPECT_EQ(peer->endedBeforeUpgrade(), 1);
}

// What the relay does after the stop. Nothing of it reaches the link any more.
enum class AfterTheStop { nothing, tunnelOpen, acknowledgement, ping };

std::string nameOf(AfterTheStop after) {
  switch (after) {
    case AfterTheStop::nothing:
      return "Nothing";
    case AfterTheStop::tunnelOpen:
      return "TunnelOpen";
    case AfterTheStop::acknowledgement:
      return "Acknowledgement";
    case AfterTheStop::ping:
      return "Ping";
  }
  return "Unknown";
}
void PrintTo(AfterTheStop after, std::ostream* out) { *out << nameOf(after); }

class AgentLinkStoppedOnline : public AgentLink, public ::testing::WithParamInterface<AfterTheStop> {};

// A relay that stays silent, or sends anything at all after the stop, holds the link no longer
// than the stop itself: its connection drops within a second, without a close frame, and
// nothing the relay sent after the stop is acted on.
TEST_P(AgentLinkStoppedOnline, LeavesTheRelayWithinASecondAndActsOnNothingMore) {
  const auto agent = startOnline();
  ASSERT_TRUE(agent);
  // Once the acknowledgement is logged the link is back in its receive, or just about to be.
  const std::string acknowledged = serial + ": 远程端口 40001";
  ASSERT_TRUE(agent->sendText(R"({"type":"register-ack","remotePort":40001})"));
  ASSERT_TRUE(eventually([&] { return countMessage(state, acknowledged) == 1; }));
  stopSharing();
  // A send may fail once the link has gone: what matters is what the link did with it.
  switch (GetParam()) {
    case AfterTheStop::nothing:
      break;
    case AfterTheStop::tunnelOpen:
      agent->sendText(tunnelOpen("late"));
      break;
    case AfterTheStop::acknowledgement:
      agent->sendText(R"({"type":"register-ack","remotePort":40002})");
      break;
    case AfterTheStop::ping:
      agent->sendPing("p");
      break;
  }
  EXPECT_TRUE(agent->waitForEnd(1s)) << "the stopped link is still connected";
  EXPECT_FALSE(agent->closeFrameReceived());
  EXPECT_TRUE(eventually([this] { return linkEnded.load(); }, 1s));

  EXPECT_FALSE(peer->nextConnection(500ms)) << "a connection came after the stop";
  EXPECT_EQ(standIn.connections(), 0u) << "a device tunnel reached the ADB server after the stop";
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{online, acknowledged}));
}

INSTANTIATE_TEST_SUITE_P(Messages, AgentLinkStoppedOnline,
                         ::testing::Values(AfterTheStop::nothing, AfterTheStop::tunnelOpen,
                                           AfterTheStop::acknowledgement, AfterTheStop::ping),
                         [](const auto& info) { return nameOf(info.param); });

// A tunnel started before the stop is the user's connection under way: it runs on after the link
// has gone. The start's spare, opened for the next tunnel, goes with the link.
TEST_F(AgentLink, StopLeavesATunnelUnderWayAndClosesTheSpare) {
  auto tunnels = std::make_shared<relay::TunnelLauncher>(relay::RelayEndpoint(peer->host()),
                                                         [run = run] { return run->isOpen(); });
  startLink(peer->host(), tunnels);
  const auto agent = nextRegistered();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->sendText(tunnelOpen("before")));
  const auto tunnel = peer->nextConnection();
  ASSERT_TRUE(tunnel);
  // The link's own TLS handshake, the tunnel's and the spare's.
  ASSERT_TRUE(eventually([&] { return peer->handshakes() == 3; }));
  ASSERT_TRUE(eventually([&] { return countMessage(state, tunnelOpened) == 1; }));

  stopSharing();
  EXPECT_TRUE(agent->waitForEnd(1s));
  EXPECT_TRUE(eventually([&] { return peer->endedBeforeUpgrade() == 1; }, 1s))
      << "the spare outlived the stop";
  expectCarries(*tunnel, "host:version");
  EXPECT_FALSE(tunnel->waitForEnd(0ms));
  tunnel->drop();
  EXPECT_TRUE(eventually([&] { return countMessage(state, tunnelClosed) == 1; }));
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{online, tunnelOpened, tunnelClosed}));
}

// A relay that takes the TCP connection and never answers the TLS handshake holds the attempt;
// the stop ends it at once, without the failure line of an attempt, and without another one.
TEST_F(AgentLink, StopDuringAnAttemptEndsItWithinASecondWithoutALine) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  startLink("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  tcp::socket held(io);
  bool accepted = false;
  silent.async_accept(held, [&accepted](boost::system::error_code error) { accepted = !error; });
  io.run_for(10s);
  ASSERT_TRUE(accepted);

  // The client's TLS hello comes first; the end of the connection follows the stop.
  std::array<char, 4096> scratch{};
  boost::system::error_code readEnd;
  std::function<void()> readOn = [&] {
    held.async_read_some(asio::buffer(scratch), [&](boost::system::error_code error, std::size_t) {
      if (error) {
        readEnd = error;
        return;
      }
      readOn();
    });
  };
  readOn();
  stopSharing();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(readEnd, asio::error::eof) << "the attempt still holds its connection";
  EXPECT_TRUE(eventually([this] { return linkEnded.load(); }, 1s));

  EXPECT_EQ(logMessages(state), std::vector<std::string>{});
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
  stopSharing();  // the link is in its 3-second pause now, and leaves it at once
  EXPECT_TRUE(eventually([this] { return linkEnded.load(); }, 1s));
  EXPECT_EQ(logMessages(state), std::vector<std::string>(2, failure));
}

TEST_F(AgentLink, ARelayThatRefusesTheLinkIsQuotedInItsFailureLine) {
  peer->setScript(testing::PeerScript{401});
  startLink(peer->host());
  const std::string failure =
      serial + ": 中继连接失败：HTTP error: 401 Unauthorized: refused by the scripted relay peer";
  ASSERT_TRUE(eventually([&] { return countMessage(state, failure) == 1; }));
  stopSharing();  // the link is in its pause now
  link.join();
  EXPECT_EQ(logMessages(state), std::vector<std::string>{failure});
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
