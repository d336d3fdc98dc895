// One device tunnel between a scripted relay and a stand-in for the local ADB server: its two
// lines around a working bridge, and the single line of each failure.
#include "share/device_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <thread>

#include "tests/share/adb_stand_in.hpp"
#include "tests/share/log_messages.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::eventually;
using testing::PeerConnection;

const std::string serial = "emulator-5554";

// The tunnel runs on a thread the test owns and joins.
class DeviceTunnel : public ::testing::Test {
 protected:
  ~DeviceTunnel() override {
    peer.reset();
    if (tunnel.joinable()) tunnel.join();
  }

  void startTunnel(const tcp::endpoint& adbServer, testing::PeerScript script = {}) {
    peer.emplace(certificate, script);
    const ShareSettings settings{relay::RelayEndpoint(peer->host()), adbServer, adb::AdbTool::inFolders({})};
    tunnel = std::thread([=, this] { runDeviceTunnel(serial, "c 1", "tok", state, settings); });
    relaySide = peer->nextConnection();
  }

  testing::TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  testing::ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  testing::ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  AdbStandIn standIn;
  control::ControlState state;
  std::optional<testing::ScriptedRelayPeer> peer;
  std::shared_ptr<PeerConnection> relaySide;
  std::thread tunnel;
};

enum class ClosingSide { adbServer, relay };

std::string nameOf(ClosingSide side) { return side == ClosingSide::adbServer ? "AdbServerCloses" : "RelayDrops"; }
void PrintTo(ClosingSide side, std::ostream* out) { *out << nameOf(side); }

class DeviceTunnelBridging : public DeviceTunnel, public ::testing::WithParamInterface<ClosingSide> {};

TEST_P(DeviceTunnelBridging, CarriesBytesBothWaysBetweenItsTwoLines) {
  startTunnel(standIn.endpoint());
  ASSERT_TRUE(relaySide);
  EXPECT_EQ(relaySide->target(), "/?role=adb-agent&deviceId=emulator-5554&connId=c%201&token=tok");
  ASSERT_TRUE(eventually([this] { return standIn.connections() == 1; }));

  // The relay's bytes are the whole conversation with the ADB server, and its answer comes back.
  ASSERT_TRUE(relaySide->sendBinary("000chost:version"));
  std::string back;
  for (const auto& message : relaySide->binaryMessages(16)) back += message;
  EXPECT_EQ(back, "000chost:version");
  EXPECT_EQ(standIn.received(0), "000chost:version");

  if (GetParam() == ClosingSide::adbServer) {
    standIn.closeConnections();
    ASSERT_TRUE(relaySide->waitForEnd());
    EXPECT_FALSE(relaySide->closeFrameReceived());
    EXPECT_EQ(relaySide->endReason(), "stream truncated");
  } else {
    relaySide->drop();
    EXPECT_TRUE(eventually([this] { return standIn.ended(0); })) << "the ADB server side stayed open";
  }
  tunnel.join();
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{serial + ": 设备隧道已建立", serial + ": 设备隧道已关闭"}));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, DeviceTunnelBridging, ::testing::Values(ClosingSide::adbServer, ClosingSide::relay),
                         [](const auto& info) { return nameOf(info.param); });

TEST_F(DeviceTunnel, RelayRefusingTheUpgradeLeavesTheAdbServerUntouched) {
  startTunnel(standIn.endpoint(), {.upgradeStatus = 404});
  ASSERT_TRUE(relaySide);
  tunnel.join();
  EXPECT_EQ(logMessages(state),
            std::vector<std::string>{serial + ": 隧道连接失败：HTTP error: 404 Not Found: refused by the scripted relay peer"});
  EXPECT_EQ(standIn.connections(), 0u);
}

TEST_F(DeviceTunnel, NoAdbServerListeningDropsTheRelayConnection) {
  // Bound but not listening: the connection to the ADB server is refused.
  asio::io_context io;
  tcp::acceptor refusing(io);
  refusing.open(tcp::v4());
  refusing.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  startTunnel(refusing.local_endpoint());
  ASSERT_TRUE(relaySide);
  tunnel.join();
  EXPECT_EQ(logMessages(state),
            std::vector<std::string>{serial + ": 本地 ADB 服务不可用：Connection refused (os error 111)"});
  ASSERT_TRUE(relaySide->waitForEnd());
  EXPECT_FALSE(relaySide->closeFrameReceived());
  EXPECT_EQ(relaySide->endReason(), "stream truncated");
}

}  // namespace
}  // namespace varnwick::share
