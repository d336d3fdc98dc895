// The relay program dies under the real program: mid-transfer, and for long enough that the
// agent links must retry until it is back.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/system/faults/fault_rig.hpp"

namespace varnwick::faults {
namespace {

namespace asio = boost::asio;
using testing::eventually;

class RelayFaultTest : public FaultRig {
 protected:
  explicit RelayFaultTest(int deviceCount = 1) : FaultRig(deviceCount) {}
  void SetUp() override {
    FaultRig::SetUp();
    ASSERT_NO_FATAL_FAILURE(startRelay());
    ASSERT_NO_FATAL_FAILURE(startProgram());
  }
};

TEST_F(RelayFaultTest, RelayKilledMidTransferEndsBothTunnelsAndLeavesNoThreadBehind) {
  ASSERT_NO_FATAL_FAILURE(startBothRoles());
  const int idleThreads = sample().threads;

  asio::io_context io;
  auto tunnel = openShellCat(io, serial());
  ASSERT_TRUE(echoes(tunnel, "before the relay dies")) << describe();
  EXPECT_GE(sample().threads, idleThreads + 2) << "a client tunnel and a device tunnel run";

  // Keep bytes moving both ways (the device's cat echoes them) while the relay dies.
  std::thread sender([&tunnel] {
    const std::string block(64 * 1024, 'x');
    boost::system::error_code error;
    while (!error) asio::write(tunnel, asio::buffer(block), error);
  });
  killRelay();
  EXPECT_TRUE(seesEnd(tunnel)) << "the local client never saw its tunnel end\n" << describe();
  boost::system::error_code ignored;
  tunnel.shutdown(tcp::socket::shutdown_both, ignored);  // ends the sender if it still waits to write
  sender.join();

  EXPECT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已关闭") == 1; })) << describe();
  EXPECT_TRUE(eventually([&] { return countLogged(serial() + ": 设备隧道已关闭") == 1; })) << describe();
  EXPECT_TRUE(tunnelLinesBalanced()) << describe();
  EXPECT_TRUE(threadsSettleAt(idleThreads)) << "threads " << sample().threads << " idle " << idleThreads;
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(testing::httpGet(controlPort, "/").status, 200u);
}

class RelayRestartTest : public RelayFaultTest {
 protected:
  RelayRestartTest() : RelayFaultTest(2) {}
};

TEST_F(RelayRestartTest, AgentLinksRetryEveryThreeSecondsAndComeBackOnline) {
  ASSERT_NE(shareDevices(), 0) << describe();
  const auto failurePrefix = [&](std::size_t device) {
    return serial(device) + ": 中继连接失败：IO error: ";
  };

  const auto down = std::chrono::steady_clock::now();
  killRelay();
  // Three failed attempts per link: three pauses of 3 seconds at least.
  ASSERT_TRUE(eventually([&] { return countLogged(failurePrefix(0)) >= 3; }, 20s)) << describe();
  const auto downFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
  const int firstFailures = countLogged(failurePrefix(0));
  const int secondFailures = countLogged(failurePrefix(1));
  std::cout << "relay down for " << downFor << " s: " << firstFailures << " and " << secondFailures
            << " failure lines\n";
  EXPECT_GE(downFor, 3 * 3 - 1.5) << "attempts came faster than one per 3 s";
  // The two links retry independently, each about once per 3 seconds.
  EXPECT_LE(firstFailures, downFor / 3 + 1);
  EXPECT_GE(secondFailures, 2);
  EXPECT_LE(secondFailures, downFor / 3 + 1);
  EXPECT_EQ(testing::httpGet(controlPort, "/").status, 200u) << "the page is served while the relay is away";

  ASSERT_NO_FATAL_FAILURE(startRelay());
  const auto up = std::chrono::steady_clock::now();
  for (std::size_t device = 0; device < devices_.size(); ++device) {
    EXPECT_TRUE(eventually([&] { return countLogged(serial(device) + ": 已上线中继") == 2; }, 8s))
        << describe();
    EXPECT_TRUE(eventually([&] { return countLogged(serial(device) + ": 远程端口 ") == 2; })) << describe();
  }
  std::cout << "both links back online "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count()
            << " s after the relay came back\n";

  // A tunnel to the device works again once connect mode names the new port.
  int newPort = 0;
  for (const auto& message : logMessages()) {
    if (message.starts_with(serial(0) + ": 远程端口 "))
      newPort = std::stoi(message.substr(message.rfind(' ') + 1));
  }
  ASSERT_NO_FATAL_FAILURE(startConnect(newPort));
  asio::io_context io;
  auto tunnel = openShellCat(io, serial(0));
  EXPECT_TRUE(echoes(tunnel, "after the restart")) << describe();
}

}  // namespace
}  // namespace varnwick::faults
