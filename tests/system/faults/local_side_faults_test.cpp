// Faults on the local ends of a tunnel under the real program and relay: the ADB server killed
// or its device detached mid-tunnel, nothing listening on the ADB side, a local client that
// resets its connection.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "tests/support/http_client.hpp"
#include "tests/system/faults/fault_rig.hpp"

namespace varnwick::faults {
namespace {

namespace asio = boost::asio;
using testing::eventually;

class LocalSideFaultTest : public FaultRig {
 protected:
  void SetUp() override {
    FaultRig::SetUp();
    ASSERT_NO_FATAL_FAILURE(startRelay({"--tunnel-timeout", "3"}));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(startBothRoles());
    idleThreads_ = sample().threads;
  }

  // Both tunnels of the connection logged their end and their threads are gone.
  void expectTunnelsEnded(int clientTunnels, int deviceTunnels) {
    EXPECT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已关闭") == clientTunnels; }))
        << describe();
    EXPECT_TRUE(eventually([&] { return countLogged(serial() + ": 设备隧道已关闭") == deviceTunnels; }))
        << describe();
    EXPECT_TRUE(tunnelLinesBalanced()) << describe();
    EXPECT_TRUE(threadsSettleAt(idleThreads_)) << "threads " << sample().threads << " idle " << idleThreads_;
    EXPECT_TRUE(program_->running());
  }

  int idleThreads_ = 0;
};

void stopAdbServer() {
  testing::ProgramProcess adb("/usr/bin/adb", {"kill-server"});
  ASSERT_TRUE(adb.waitForExit(30s).has_value());
  ASSERT_TRUE(eventually([] { return !testing::waitForPort(5037, 0ms); })) << "the adb server still listens";
}

TEST_F(LocalSideFaultTest, AdbServerKilledMidTunnelThenNothingListening) {
  asio::io_context io;
  auto tunnel = openShellCat(io, serial());
  ASSERT_TRUE(echoes(tunnel, "before the adb server dies")) << describe();

  ASSERT_NO_FATAL_FAILURE(stopAdbServer());
  EXPECT_TRUE(seesEnd(tunnel)) << describe();
  expectTunnelsEnded(1, 1);

  // The next connection reaches the relay, but nothing answers on the ADB side.
  tcp::socket next(io);
  next.connect({asio::ip::address_v4::loopback(), entryPort});
  asio::write(next, asio::buffer(std::string("000chost:version")));
  EXPECT_TRUE(seesEnd(next)) << describe();
  EXPECT_TRUE(eventually([&] {
    return countLogged(serial() + ": 本地 ADB 服务不可用：Connection refused (os error 111)") == 1;
  })) << describe();
  expectTunnelsEnded(2, 1);
  EXPECT_EQ(countLogged(serial() + ": 设备隧道已建立"), 1) << describe();
}

TEST_F(LocalSideFaultTest, DeviceDetachedMidTunnel) {
  asio::io_context io;
  auto tunnel = openShellCat(io, serial());
  ASSERT_TRUE(echoes(tunnel, "before the device goes")) << describe();

  const auto detached = devices_[0]->detach();
  ASSERT_TRUE(detached) << detached.error().text;
  EXPECT_TRUE(seesEnd(tunnel)) << describe();
  expectTunnelsEnded(1, 1);
}

struct ResetMoment {
  const char* name;
  bool afterTunnelIsUp;  // false: right after connecting, before the relay has answered
  friend void PrintTo(const ResetMoment& value, std::ostream* out) { *out << value.name; }
};

class LocalClientResetTest : public LocalSideFaultTest, public ::testing::WithParamInterface<ResetMoment> {};

TEST_P(LocalClientResetTest, EndsBothTunnels) {
  asio::io_context io;
  constexpr int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    if (GetParam().afterTunnelIsUp) {
      auto tunnel = openShellCat(io, serial());
      ASSERT_TRUE(echoes(tunnel, "before the reset")) << describe();
      resetConnection(tunnel);
    } else {
      tcp::socket tunnel(io);
      tunnel.connect({asio::ip::address_v4::loopback(), entryPort});
      asio::write(tunnel, asio::buffer(std::string("000chost:version")));
      resetConnection(tunnel);
    }
    // A reset before the relay answered may end the client tunnel before its device tunnel is
    // even asked for; whatever opened must close.
    EXPECT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已关闭") == round; })) << describe();
    EXPECT_TRUE(eventually([&] { return tunnelLinesBalanced(); })) << describe();
    EXPECT_TRUE(threadsSettleAt(idleThreads_)) << "threads " << sample().threads << " idle " << idleThreads_;
  }
  EXPECT_EQ(countLogged("Varnwick 隧道已连接"), rounds) << describe();
  EXPECT_TRUE(program_->running());

  // The road still carries a connection after the resets.
  auto tunnel = openShellCat(io, serial());
  EXPECT_TRUE(echoes(tunnel, "after the resets")) << describe();
}

INSTANTIATE_TEST_SUITE_P(Moments, LocalClientResetTest,
                         ::testing::Values(ResetMoment{"WhileBridging", true},
                                           ResetMoment{"BeforeTheRelayAnswers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnwick::faults
