// The real program at its thread limit: a pids cgroup lets it have only as many threads (and
// processes) more than it runs already as each case says. Each connection that cannot get its
// threads is closed, the page is still served, the process lives on, and everything works again
// once the limit goes.
#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/system/faults/fault_rig.hpp"
#include "tests/system/faults/pids_cgroup.hpp"

namespace varnwick::faults {
namespace {

namespace asio = boost::asio;
using testing::eventually;

class ThreadLimitTest : public FaultRig {
 protected:
  void SetUp() override {
    FaultRig::SetUp();
    auto group = PidsCgroup::create();
    if (!group) GTEST_SKIP() << "no thread limit can be set here: " << group.error().text;
    group_ = std::move(*group);
    // A client left waiting for a device tunnel that never comes is dropped by the relay soon,
    // and a stopped agent link hears a ping within a second.
    ASSERT_NO_FATAL_FAILURE(startRelay({"--tunnel-timeout", "2", "--agent-idle", "2"}));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(group_->add(program_->pid()));
  }
  void TearDown() override {
    if (group_) (void)group_->limit("max");
    FaultRig::TearDown();
    group_.reset();
  }

  void expectStillServing() {
    ASSERT_TRUE(program_->running()) << "the program ended with status "
                                     << program_->waitForExit(0ms).value_or(-1) << "\n"
                                     << describe();
    const auto page = testing::httpGet(controlPort, "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }

  std::unique_ptr<PidsCgroup> group_;
};

// A tunnel takes one thread on each side: first the client tunnel's, then the device tunnel's.
// The device side's first tunnel runs on share mode's spare, whose thread waits already.
TEST_F(ThreadLimitTest, ConnectionsWithoutThreadsAreClosedAndThePageIsServed) {
  ASSERT_NO_FATAL_FAILURE(startBothRoles());
  const int idleThreads = sample().threads;
  ASSERT_EQ(group_->current(), idleThreads);
  asio::io_context io;
  const auto expectClosedWithLine = [&](const std::string& line, int settled) {
    tcp::socket local(io);
    local.connect({asio::ip::address_v4::loopback(), entryPort});
    EXPECT_TRUE(seesEnd(local)) << "the local connection was left open";
    ASSERT_NO_FATAL_FAILURE(expectStillServing());
    EXPECT_TRUE(eventually([&] { return countLogged(line) == 1; })) << describe();
    EXPECT_TRUE(threadsSettleAt(settled)) << "threads " << sample().threads << " settled " << settled;
  };

  {
    SCOPED_TRACE("no thread for the client tunnel");
    ASSERT_TRUE(group_->limit(idleThreads));
    expectClosedWithLine("远程桥接线程启动失败：", idleThreads);
  }
  {
    SCOPED_TRACE("a thread for the client tunnel only");
    ASSERT_TRUE(group_->limit(idleThreads + 1));
    // The spare carries the first device tunnel; there is no room for the spare after it.
    {
      tcp::socket local(io);
      local.connect({asio::ip::address_v4::loopback(), entryPort});
      EXPECT_TRUE(eventually([&] { return countLogged(serial() + ": 设备隧道已建立") == 1; })) << describe();
    }
    const int withoutSpare = idleThreads - 1;
    ASSERT_TRUE(threadsSettleAt(withoutSpare)) << "threads " << sample().threads;
    ASSERT_TRUE(group_->limit(withoutSpare + 1));
    expectClosedWithLine(serial() + ": 无法启动隧道线程：", withoutSpare);
  }
  EXPECT_TRUE(tunnelLinesBalanced()) << describe();

  ASSERT_TRUE(group_->limit("max"));
  auto tunnel = openShellCat(io, serial());
  EXPECT_TRUE(echoes(tunnel, "after the limit")) << describe();
}

TEST_F(ThreadLimitTest, ShareModeIsRefusedWithoutRoomForAdbAndWorksOnceThreadsAreBack) {
  ASSERT_NO_FATAL_FAILURE(startBothRoles());
  const int idleThreads = sample().threads;
  post("/api/stop-server");
  // The link's thread leaves at the relay's next ping.
  ASSERT_TRUE(threadsSettleAt(idleThreads - 1)) << "threads " << sample().threads << " idle " << idleThreads;
  const int withoutShareMode = sample().threads;

  // No process for the adb tool: the device refresh answers, the start is refused in its words.
  ASSERT_TRUE(group_->limit(withoutShareMode));
  EXPECT_NO_THROW(post("/api/refresh-devices"));
  const auto refused = post("/api/start-server", {{"token", token}, {"selected", {serial()}}});
  EXPECT_EQ(refused["serverRunning"], false) << refused.dump();
  EXPECT_TRUE(refused["serverStatusText"].get<std::string>().starts_with("错误：无法启动本机 ADB："))
      << refused.dump();
  ASSERT_NO_FATAL_FAILURE(expectStillServing());

  ASSERT_TRUE(group_->limit("max"));
  const auto started = post("/api/start-server", {{"token", token}, {"selected", {serial()}}});
  ASSERT_EQ(started["serverRunning"], true) << started.dump();
  EXPECT_TRUE(eventually([&] { return countLogged(serial() + ": 已上线中继") == 2; })) << describe();
  EXPECT_TRUE(
      eventually([&] { return newestRemotePort() != 0 && countLogged(serial() + ": 远程端口 ") == 2; }));
  restartConnect(newestRemotePort());
  asio::io_context io;
  auto tunnel = openShellCat(io, serial());
  EXPECT_TRUE(echoes(tunnel, "after the limit")) << describe();
  std::cout << "lines under the limit:";
  for (const auto& message : logMessages()) {
    if (message.find("失败：") != std::string::npos || message.find("无法启动") != std::string::npos) {
      std::cout << "\n  " << message;
    }
  }
  std::cout << "\n";
}

}  // namespace
}  // namespace varnwick::faults
