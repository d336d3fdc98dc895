// One device tunnel between a scripted relay and a stand-in for the local ADB server: its two
// lines around a working conversation, the single line of each failure, and how it answers for
// its own device only: what passes, how it is rewritten, what is refused and never reaches the
// ADB server, however the requests are cut into messages.
#include "share/device_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <optional>
#include <thread>

#include "share/request_allow_list.hpp"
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
using namespace std::chrono_literals;

const std::string serial = "emulator-5554";
const std::string opened = serial + ": 设备隧道已建立";
const std::string closed = serial + ": 设备隧道已关闭";

std::string request(const std::string& text) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zx", text.size());
  return digits + text;
}

std::string failure(const std::string& text) { return "FAIL" + request(text); }

std::string joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const auto& message : messages) all += message;
  return all;
}

// The tunnel runs on a thread the test owns and joins.
class DeviceTunnel : public ::testing::Test {
 protected:
  // Dropping the peer first ends the relay side of a bridge that a failed assertion left running,
  // so the join can return. A tunnel the test has already joined, or never started, is not
  // joinable and is skipped.
  ~DeviceTunnel() override {
    peer.reset();
    if (tunnel.joinable()) tunnel.join();
  }

  void startTunnel(const tcp::endpoint& adbServer, const testing::PeerScript& script = {}) {
    peer.emplace(certificate, script);
    const ShareSettings settings{relay::RelayEndpoint(peer->host()), adbServer, adb::AdbTool::inFolders({})};
    tunnel = std::thread([=, this] { runDeviceTunnel(serial, "c 1", "tok", state, settings); });
    relaySide = peer->nextConnection();
  }

  // Starts a tunnel to the stand-in and waits until it has reached it.
  void startToStandIn() {
    startTunnel(standIn.endpoint());
    ASSERT_TRUE(relaySide);
    ASSERT_TRUE(eventually([this] { return standIn.connections() == 1; }));
  }

  testing::TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  // Declared after pki because it is built from that object's CA file, and set before a test body
  // can start a tunnel.
  testing::ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  testing::ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  AdbStandIn standIn;
  control::ControlState state;
  std::optional<testing::ScriptedRelayPeer> peer;
  std::shared_ptr<PeerConnection> relaySide;
  std::thread tunnel;
};

enum class ClosingSide { adbServer, relay };

std::string nameOf(ClosingSide side) {
  return side == ClosingSide::adbServer ? "AdbServerCloses" : "RelayDrops";
}
void PrintTo(ClosingSide side, std::ostream* out) { *out << nameOf(side); }

class DeviceTunnelBridging : public DeviceTunnel, public ::testing::WithParamInterface<ClosingSide> {};

TEST_P(DeviceTunnelBridging, CarriesTheDeviceStreamBothWaysBetweenItsTwoLines) {
  ASSERT_NO_FATAL_FAILURE(startToStandIn());
  EXPECT_EQ(relaySide->target(), "/?role=adb-agent&deviceId=emulator-5554&connId=c%201&token=tok");

  ASSERT_TRUE(relaySide->sendBinary(request("host:transport:" + serial)));
  EXPECT_EQ(joined(relaySide->binaryMessages(4)), "OKAY");
  ASSERT_TRUE(relaySide->sendBinary(request("shell:cat")));
  EXPECT_EQ(joined(relaySide->binaryMessages(4)), "OKAY");
  // From here on the device's stream, whatever it holds, passes as it is and comes back.
  const std::string stream = request("host:kill") + std::string(40'000, 's');
  ASSERT_TRUE(relaySide->sendBinary(stream));
  EXPECT_EQ(joined(relaySide->binaryMessages(stream.size())), stream);
  EXPECT_EQ(standIn.carried(0), stream);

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
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{opened, closed}));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, DeviceTunnelBridging,
                         ::testing::Values(ClosingSide::adbServer, ClosingSide::relay),
                         [](const auto& info) { return nameOf(info.param); });

// A conversation: what the relay sends (each string one message), what comes back, and what
// reached the ADB server, for requests that pass.
struct Passing {
  const char* name;
  std::vector<std::string> sent;
  std::string answered;
  std::string reachedServer;
};

void PrintTo(const Passing& value, std::ostream* out) { *out << value.name; }

class DeviceTunnelPasses : public DeviceTunnel, public ::testing::WithParamInterface<Passing> {};

const std::string twoDevices = "emulator-5556\tdevice\n" + serial + "\tdevice\n";

TEST_P(DeviceTunnelPasses, AnswersForItsOwnDevice) {
  standIn.setListing(twoDevices);
  ASSERT_NO_FATAL_FAILURE(startToStandIn());
  for (const auto& message : GetParam().sent) ASSERT_TRUE(relaySide->sendBinary(message));
  EXPECT_EQ(joined(relaySide->binaryMessages(GetParam().answered.size())), GetParam().answered);
  EXPECT_TRUE(eventually([&] { return standIn.received(0) == GetParam().reachedServer; }))
      << standIn.received(0);
  // Nothing refused: a one-off answer ends the tunnel, as the server closes after it.
  for (const auto& message : logMessages(state))
    EXPECT_TRUE(message == opened || message == closed) << message;
  EXPECT_EQ(countMessage(state, opened), 1u);
}

const std::string cat = request("shell:cat");
const std::string ownTransport = request("host:transport:" + serial);

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTunnelPasses,
    ::testing::Values(
        Passing{"Version", {request("host:version")}, "OKAY00040029", request("host:version")},
        Passing{"ListingOfTheOwnDeviceOnly",
                {request("host:devices")},
                "OKAY" + request(serial + "\tdevice\n"),
                request("host:devices")},
        Passing{"TheOwnSerial", {ownTransport, cat, "x"}, "OKAYOKAYx", ownTransport + cat + "x"},
        Passing{"NoSerialMeansTheOwnDevice",
                {request("host:transport-any"), cat},
                "OKAYOKAY",
                ownTransport + cat},
        Passing{"UsbMeansTheOwnDevice", {request("host:transport-usb"), cat}, "OKAYOKAY", ownTransport + cat},
        Passing{"TportAnyMeansTheOwnDevice",
                {request("host:tport:any"), cat},
                std::string("OKAY\x07\0\0\0\0\0\0\0OKAY", 16),
                request("host:tport:serial:" + serial) + cat},
        Passing{"BareFeaturesMeanTheOwnDevices",
                {request("host:features")},
                "OKAY0003cmd",
                request("host-serial:" + serial + ":features")},
        Passing{"LocalWaitMeansTheOwnDevice",
                {request("host-local:wait-for-local-device")},
                "OKAYOKAY",
                request("host-serial:" + serial + ":wait-for-any-device")},
        Passing{"SplitAtEveryByte",
                [] {
                  std::vector<std::string> bytes;
                  for (const char c : ownTransport + cat) bytes.emplace_back(1, c);
                  return bytes;
                }(),
                "OKAYOKAY", ownTransport + cat},
        Passing{
            "AllInOneMessage", {ownTransport + cat + "after"}, "OKAYOKAYafter", ownTransport + cat + "after"},
        // The bridge takes over in the middle of the message, which is longer than one read.
        Passing{"AStreamBehindTheRequestsInOneLargeMessage",
                {ownTransport + cat + std::string(150'000, 'b')},
                "OKAYOKAY" + std::string(150'000, 'b'),
                ownTransport + cat + std::string(150'000, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused request: the FAIL text comes back, the log names its kind, the tunnel ends, and the
// ADB server never sees the request (`before` is what passes ahead of it).
struct Refusal {
  const char* name;
  std::string before;
  std::string refused;
  RefusedRequest kind;
};

void PrintTo(const Refusal& value, std::ostream* out) { *out << value.name; }

class DeviceTunnelRefuses : public DeviceTunnel, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DeviceTunnelRefuses, WithAdbsFailAndALogLine) {
  const auto& given = GetParam();
  ASSERT_NO_FATAL_FAILURE(startToStandIn());
  ASSERT_TRUE(relaySide->sendBinary(given.before + given.refused));
  const std::string answers = given.before.empty() ? "" : "OKAY";
  const std::string expected = answers + failure(refusalText(given.kind));
  EXPECT_EQ(joined(relaySide->binaryMessages(expected.size())), expected);
  ASSERT_TRUE(relaySide->waitForEnd());
  EXPECT_FALSE(relaySide->nextMessage(0ms)) << "more came after the refusal";
  tunnel.join();
  EXPECT_EQ(standIn.received(0), given.before);
  EXPECT_TRUE(eventually([this] { return standIn.ended(0); }));
  EXPECT_EQ(
      logMessages(state),
      (std::vector<std::string>{
          opened, serial + ": 已拒绝远程 ADB 请求：" + std::string(refusedRequestName(given.kind)), closed}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTunnelRefuses,
    ::testing::Values(
        Refusal{"KillServer", "", request("host:kill"), RefusedRequest::killServer},
        Refusal{"Connect", "", request("host:connect:10.0.0.2:5555"), RefusedRequest::connect},
        Refusal{"Disconnect", "", request("host:disconnect:"), RefusedRequest::disconnect},
        Refusal{"OtherSerial", "", request("host:transport:emulator-5556"), RefusedRequest::otherDevice},
        Refusal{"OtherSerialsFeatures", "", request("host-serial:emulator-5556:features"),
                RefusedRequest::otherDevice},
        Refusal{"ForwardAfterTheSwitch", ownTransport, request("host:forward:tcp:1;tcp:2"),
                RefusedRequest::forward},
        Refusal{"Reverse", ownTransport, request("reverse:forward:tcp:1;tcp:2"), RefusedRequest::reverse},
        Refusal{"NotALength", "", "host:version", RefusedRequest::malformed},
        Refusal{"TooLong", "", "0401", RefusedRequest::tooLong},
        Refusal{"Unknown", "", request("host:server-status"), RefusedRequest::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTunnel, TrackedListingShowsOnlyItsOwnDeviceInEveryUpdate) {
  standIn.setListing(twoDevices);
  ASSERT_NO_FATAL_FAILURE(startToStandIn());
  ASSERT_TRUE(relaySide->sendBinary(request("host:track-devices")));
  const std::string first = "OKAY" + request(serial + "\tdevice\n");
  EXPECT_EQ(joined(relaySide->binaryMessages(first.size())), first);
  standIn.pushUpdate("emulator-5556\toffline\n" + serial + "\toffline\n");
  const std::string second = request(serial + "\toffline\n");
  EXPECT_EQ(joined(relaySide->binaryMessages(second.size())), second);
  standIn.pushUpdate("emulator-5556\tdevice\n");
  EXPECT_EQ(joined(relaySide->binaryMessages(4)), "0000");
  relaySide->drop();
  tunnel.join();
  EXPECT_TRUE(eventually([this] { return standIn.ended(0); }));
  EXPECT_EQ(logMessages(state), (std::vector<std::string>{opened, closed}));
}

TEST_F(DeviceTunnel, RelayRefusingTheUpgradeLeavesTheAdbServerUntouched) {
  startTunnel(standIn.endpoint(), {.upgradeStatus = 404});
  ASSERT_TRUE(relaySide);
  tunnel.join();
  EXPECT_EQ(logMessages(state),
            std::vector<std::string>{
                serial + ": 隧道连接失败：HTTP error: 404 Not Found: refused by the scripted relay peer"});
  EXPECT_EQ(standIn.connections(), 0u);
}

TEST_F(DeviceTunnel, NoAdbServerListeningDropsTheRelayConnection) {
  // Bound but not listening: the connection to the ADB server is refused.
  asio::io_context io;
  tcp::acceptor refusing(io);
  refusing.open(tcp::v4());
  // Port 0 lets the system choose a free port, and keeping the acceptor bound reserves it for the
  // whole test.
  refusing.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  startTunnel(refusing.local_endpoint());
  ASSERT_TRUE(relaySide);
  tunnel.join();
  // 111 is Linux's number for a refused connection, so the expected text is tied to that platform.
  EXPECT_EQ(logMessages(state),
            std::vector<std::string>{serial + ": 本地 ADB 服务不可用：Connection refused (os error 111)"});
  ASSERT_TRUE(relaySide->waitForEnd());
  EXPECT_FALSE(relaySide->closeFrameReceived());
  EXPECT_EQ(relaySide->endReason(), "stream truncated");
}

}  // namespace
}  // namespace varnwick::share
