// Share mode's start with the real adb server on 5037 and an emulated device attached: the
// refusals that follow the device refresh, and a start that registers the ticked device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "adb/local_adb.hpp"
#include "control/routes.hpp"
#include "relay/relay_endpoint.hpp"
#include "share/share_mode.hpp"
#include "tests/share/adb_stand_in.hpp"
#include "tests/share/log_messages.hpp"
#include "tests/support/emulated_device.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::share {
namespace {

using control::Role;
using testing::eventually;
using testing::PeerMessageKind;
using namespace std::chrono_literals;

std::optional<control::DeviceEntry> find(const std::vector<control::DeviceEntry>& list,
                                         const std::string& serial) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.serial == serial; });
  if (found == list.end()) return std::nullopt;
  return *found;
}

class ShareModeWithAdb : public ::testing::Test {
 protected:
  // The server must be up before attach, which sends it a request. Attach can return while the
  // device is still offline, so the last step polls until the serial is listed. Each test then
  // starts with the device visible.
  void SetUp() override {
    ASSERT_TRUE(adb::startAdbServer().has_value());
    ASSERT_TRUE(device.attach().has_value());
    // The polling fills a list of its own, so the device list in the control state stays untouched
    // until a test or the start itself refreshes it.
    control::DeviceList probe;
    ASSERT_TRUE(eventually([&] { return find(adb::refreshDevices(probe), device.serial()).has_value(); }))
        << "the adb server never listed the emulated device";
  }

  ~ShareModeWithAdb() override {
    stopShareMode(state);
    peer.reset();  // a link still online sees its connection drop, finds the stop and ends
  }

  // Through the program's own start route, which reads the body and answers for the start.
  control::Reply postStart(std::string_view body) {
    control::RoleActions actions;
    actions.startShare = [this](const control::ControlState& s, const control::ShareStart& request) {
      return startShareMode(s, request, settings);
    };
    return control::Routes(state, {}, actions).handle("POST", "/api/start-server", body);
  }
  nlohmann::json start(const nlohmann::json& body) {
    return nlohmann::json::parse(postStart(body.dump()).body);
  }

  testing::TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  testing::ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  testing::ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  AdbStandIn standIn;
  // Optional so that the destructor can drop the peer after the stop but before the control state
  // is destroyed.
  std::optional<testing::ScriptedRelayPeer> peer{std::in_place, certificate};
  const ShareSettings settings{relay::RelayEndpoint(peer->host()), standIn.endpoint(), adb::AdbTool()};
  control::ControlState state;
  testing::EmulatedDevice device{{"share_product", "Share_Model", "share_device"}};
};

// The stale entry is seeded as ticked. Its disappearance and the arrival of the emulated device's
// serial show that the refresh ran, even though the start was refused.
TEST_F(ShareModeWithAdb, EmptySelectionIsRefusedOnlyAfterTheDeviceRefresh) {
  state.devices().replace({{"stale-serial", "Old_Model", true}});
  const auto reply = start({{"token", "t"}, {"selected", nlohmann::json::array()}});

  EXPECT_EQ(reply["serverStatusText"], "错误：请先勾选要共享的设备");
  EXPECT_EQ(reply["serverRunning"], false);
  EXPECT_EQ(logMessages(state), std::vector<std::string>{"请先勾选要共享的设备"});
  const auto devices = state.devices().copy();
  EXPECT_FALSE(find(devices, "stale-serial"));
  EXPECT_TRUE(find(devices, device.serial()));
}

// The refresh puts the device in the list and the mark ticks it, so there is a remembered tick to
// lose. The request then names a different serial, which no attached device has.
TEST_F(ShareModeWithAdb, SelectionOfAbsentDevicesIsRefusedAndTheStoredTicksStay) {
  adb::refreshDevices(state.devices());
  adb::markSelection(state.devices(), {device.serial()});
  const auto reply = start({{"token", "t"}, {"selected", {"absent-serial"}}});

  EXPECT_EQ(reply["serverStatusText"], "错误：勾选的设备当前不可用，请刷新设备");
  EXPECT_FALSE(state.isRunning(Role::share));
  EXPECT_EQ(logMessages(state), std::vector<std::string>{"勾选的设备当前不可用，请刷新设备"});
  const auto entry = find(state.devices().copy(), device.serial());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->selected) << "a refused start changed the remembered tick";
  // No waiting is needed to catch a link: the start has already returned its refusal, so this just
  // looks at what has reached the peer by now.
  EXPECT_FALSE(peer->nextConnection(0ms));
}

TEST_F(ShareModeWithAdb, StartRegistersTheTickedDeviceWithOneLinkPerListedDevice) {
  const std::string serial = device.serial();
  // Named twice and next to an absent serial: still one device, one link.
  const auto reply = start({{"token", "tok 令"}, {"selected", {serial, "absent-serial", serial}}});

  EXPECT_EQ(reply["serverRunning"], true);
  EXPECT_EQ(reply["serverStatusText"], "共享模式运行中");
  EXPECT_EQ(reply["serverError"], false);
  const auto entry = find(state.devices().copy(), serial);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->selected);

  const auto agent = peer->nextConnection();
  ASSERT_TRUE(agent) << "no agent link reached the relay";
  EXPECT_EQ(agent->target(),
            "/?role=agent&deviceId=" + relay::encodeQueryValue(serial) + "&token=tok%20%E4%BB%A4");
  const auto first = agent->nextMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, PeerMessageKind::text);
  EXPECT_EQ(first->payload,
            "{\"deviceId\":\"" + serial + "\",\"model\":\"Share_Model\",\"type\":\"register\"}");
  ASSERT_TRUE(eventually([&] { return countMessage(state, serial + ": 已上线中继") == 1; }));
  EXPECT_FALSE(peer->nextConnection(1s)) << "a second link started for the same device";
  EXPECT_EQ(logMessages(state),
            (std::vector<std::string>{"发现 1 台本地设备，开始连接远程中继", serial + ": 已上线中继"}));

  // The stop reaches the link while the relay says nothing; it leaves without coming back.
  stopShareMode(state);
  EXPECT_TRUE(agent->waitForEnd(1s));
  EXPECT_FALSE(agent->closeFrameReceived());
  EXPECT_FALSE(peer->nextConnection(300ms));
}

// Quick stops and starts, with another token or the same: each start's link is the only one of
// the device once that start is made, whatever the relay (silent here) does. A user who changes
// the token has shut the old one out.
TEST_F(ShareModeWithAdb, AStartAfterAStopLeavesNoLinkOfTheEarlierStart) {
  const std::string serial = device.serial();
  const std::vector<std::string> tokens{"first-token-0123456789", "second-token-0123456789",
                                        "second-token-0123456789", "first-token-0123456789"};
  std::shared_ptr<testing::PeerConnection> earlier;
  std::size_t acknowledged = 0;
  for (const auto& token : tokens) {
    if (earlier) stopShareMode(state);
    ASSERT_EQ(start({{"token", token}, {"selected", {serial}}})["serverRunning"], true);
    const auto agent = peer->nextConnection();
    ASSERT_TRUE(agent) << "no link for the start with " << token;
    EXPECT_EQ(agent->target(),
              "/?role=agent&deviceId=" + relay::encodeQueryValue(serial) + "&token=" + token);
    ASSERT_TRUE(agent->nextMessage()) << "no registration";
    // The relay acknowledges, then says nothing more; the link is listening once it has logged this.
    ASSERT_TRUE(agent->sendText(R"({"type":"register-ack","remotePort":40001})"));
    ++acknowledged;
    ASSERT_TRUE(eventually([&] { return countMessage(state, serial + ": 远程端口 40001") == acknowledged; }));
    if (earlier) {
      EXPECT_TRUE(earlier->waitForEnd(1s)) << "a link of the earlier start is still registered";
    }
    earlier = agent;
  }
  EXPECT_FALSE(earlier->waitForEnd(300ms)) << "the last start's link left";
  EXPECT_FALSE(peer->nextConnection(0ms)) << "one start made two links for the device";
  EXPECT_EQ(countMessage(state, serial + ": 已上线中继"), tokens.size());
}

// A device tunnel under way when share mode stops carries on; the stopped start's spare, opened
// for its next tunnel, does not live on into the next start.
TEST_F(ShareModeWithAdb, ATunnelUnderWayOutlivesTheStopAndTheSpareDoesNot) {
  // A CA file written only just now is read again at every connection, which would leave the
  // spare unused.
  std::filesystem::last_write_time(pki.caFile(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string serial = device.serial();
  ASSERT_EQ(start({{"token", "first-token-0123456789"}, {"selected", {serial}}})["serverRunning"], true);
  const auto agent = peer->nextConnection();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->sendText(R"({"type":"tunnel-open","connId":"c1"})"));
  const auto tunnel = peer->nextConnection();
  ASSERT_TRUE(tunnel);
  // The link's, the spare's kept from the registration on (the tunnel took it) and the next
  // spare's TLS handshakes.
  ASSERT_TRUE(eventually([&] { return peer->handshakes() == 3; }));
  ASSERT_TRUE(eventually([&] { return countMessage(state, serial + ": 设备隧道已建立") == 1; }));
  // The tunnel's device stream is open before the stop, as an adb shell under way has it.
  const std::string transport = "host:transport:" + serial;
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", transport.size());
  ASSERT_TRUE(tunnel->sendBinary(length + transport + "0009shell:cat"));
  std::string okays;
  for (const auto& message : tunnel->binaryMessages(8)) okays += message;
  ASSERT_EQ(okays, "OKAYOKAY");

  stopShareMode(state);
  ASSERT_EQ(start({{"token", "second-token-0123456789"}, {"selected", {serial}}})["serverRunning"], true);
  EXPECT_TRUE(agent->waitForEnd(1s));
  EXPECT_TRUE(eventually([&] { return peer->endedBeforeUpgrade() == 1; }, 1s))
      << "the spare outlived its start";

  const std::string bytes = "typed after the stop";
  ASSERT_TRUE(tunnel->sendBinary(bytes));
  std::string back;
  for (const auto& message : tunnel->binaryMessages(bytes.size())) back += message;
  EXPECT_EQ(back, bytes) << "the tunnel stopped carrying with the stop";
  EXPECT_EQ(standIn.carried(0), bytes);
  tunnel->drop();
  EXPECT_TRUE(eventually([&] { return countMessage(state, serial + ": 设备隧道已关闭") == 1; }));
}

}  // namespace
}  // namespace varnwick::share
