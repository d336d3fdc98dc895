// A soak of the real program in both roles with the real relay and adb server: thousands of
// short tunnels from several clients at once, between rounds of share-mode and connect-mode
// stops and starts. The program's threads, descriptors and resident memory are sampled after a
// warm-up and at the end, once everything has settled, and must not have grown.
//
// Rounds of 200 tunnels, 2 share-mode cycles and 5 connect-mode cycles run until the time
// budget is spent: VARNWICK_SOAK_SECONDS, 300 by default (about two thousand tunnels, a few
// minutes of CI); raise it for a run by hand (3600 for an hour).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <thread>

#include "tests/system/faults/fault_rig.hpp"

namespace varnwick::faults {
namespace {

namespace asio = boost::asio;
using testing::eventually;

constexpr int clients = 4;
constexpr int tunnelsPerClient = 50;
constexpr int shareCyclesPerRound = 2;
constexpr int connectCyclesPerRound = 5;
// What the heap and the thread-stack cache may still take on after the warm-up.
constexpr std::int64_t residentMarginKiB = 8 * 1024;

std::chrono::seconds soakBudget() {
  const char* text = std::getenv("VARNWICK_SOAK_SECONDS");
  return std::chrono::seconds(text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 300);
}

// One short ADB connection through both roles: "host:version", answered by the real adb
// server on the far side as OKAY and a length-prefixed version.
bool shortTunnel(asio::io_context& io) {
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), entryPort}, error);
  if (error) return false;
  asio::write(socket, asio::buffer(std::string("000chost:version")), error);
  if (error) return false;
  const std::string head = receiveExactly(socket, 8);
  if (!head.starts_with("OKAY") || head.size() != 8) return false;
  const auto length = std::stoul(head.substr(4), nullptr, 16);
  return receiveExactly(socket, length).size() == length;
}

class SoakTest : public FaultRig {
 protected:
  void SetUp() override {
    FaultRig::SetUp();
    // A stopped agent link leaves at the next message from the relay: the relay's pings come
    // every second here. The soak's many connections all come from one address.
    ASSERT_NO_FATAL_FAILURE(
        startRelay({"--agent-idle", "2", "--max-per-address", "0", "--max-per-token", "100000"}));
    ASSERT_NO_FATAL_FAILURE(startProgram());
  }

  // Runs the clients at once; the number of tunnels that failed.
  int tunnelRound(int tunnelsEach = tunnelsPerClient) {
    std::atomic<int> failed = 0;
    std::vector<std::thread> running;
    running.reserve(clients);
    for (int client = 0; client < clients; ++client) {
      running.emplace_back([&failed, tunnelsEach] {
        asio::io_context io;
        for (int tunnel = 0; tunnel < tunnelsEach; ++tunnel) failed += !shortTunnel(io);
      });
    }
    for (auto& thread : running) thread.join();
    tunnels_ += clients * tunnelsEach;
    return failed;
  }

  // The remote port of the newest registration after the newest share-mode stop; 0 until then.
  int newestRemotePort() {
    const auto messages = logMessages();
    int port = 0;
    for (const auto& message : messages) {
      if (message == "本地设备共享已停止") port = 0;
      if (message.starts_with(serial() + ": 远程端口 "))
        port = std::stoi(message.substr(message.rfind(' ') + 1));
    }
    return port;
  }

  // Stops share mode, waits for the link's thread to go, and starts it again; the new port.
  int shareCycle(int idleThreads) {
    post("/api/stop-server");
    EXPECT_TRUE(threadsSettleAt(idleThreads - 1)) << "the stopped link stays; threads " << sample().threads;
    const auto started = post("/api/start-server", {{"token", token}, {"selected", {serial()}}});
    EXPECT_EQ(started["serverRunning"], true) << started.dump();
    int port = 0;
    EXPECT_TRUE(eventually([&] { return (port = newestRemotePort()) != 0; })) << describe();
    ++shareCycles_;
    return port;
  }

  // Stops connect mode and starts it again as soon as the entry's port is free.
  void connectCycle(int remotePort) {
    post("/api/stop-client");
    EXPECT_TRUE(eventually([&] {
      return post("/api/start-client", {{"token", token}, {"port", remotePort}})["clientRunning"] == true;
    })) << describe();
    ++connectCycles_;
  }

  int tunnels_ = 0;
  int shareCycles_ = 0;
  int connectCycles_ = 0;
};

TEST_F(SoakTest, ThousandsOfTunnelsAndRoleCyclesLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(startBothRoles());
  const int idleThreads = sample().threads;
  int remotePort = newestRemotePort();

  // Warm-up: the heap, the TLS library and the thread-stack cache reach their working size.
  ASSERT_EQ(tunnelRound(25), 0) << describe();
  remotePort = shareCycle(idleThreads);
  connectCycle(remotePort);
  ASSERT_TRUE(threadsSettleAt(idleThreads)) << describe();
  const auto start = sample();
  const auto began = std::chrono::steady_clock::now();
  tunnels_ = shareCycles_ = connectCycles_ = 0;

  const auto budget = soakBudget();
  int failedTunnels = 0;
  for (int round = 0; round == 0 || std::chrono::steady_clock::now() - began < budget; ++round) {
    failedTunnels += tunnelRound();
    for (int cycle = 0; cycle < shareCyclesPerRound; ++cycle) remotePort = shareCycle(idleThreads);
    for (int cycle = 0; cycle < connectCyclesPerRound; ++cycle) connectCycle(remotePort);
    ASSERT_FALSE(HasFailure()) << "round " << round << "\n" << describe();
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  EXPECT_TRUE(threadsSettleAt(start.threads)) << "threads " << sample().threads;
  EXPECT_TRUE(eventually([&] { return sample().descriptors <= start.descriptors; }))
      << "descriptors " << sample().descriptors;
  const auto end = sample();
  std::cout << "soak: " << tunnels_ << " tunnels (" << failedTunnels << " failed), " << shareCycles_
            << " share-mode cycles, " << connectCycles_ << " connect-mode cycles in " << took << " s\n"
            << "soak start: " << start << "\nsoak end:   " << end << "\n";
  EXPECT_EQ(failedTunnels, 0);
  EXPECT_EQ(end.threads, start.threads);
  EXPECT_LE(end.descriptors, start.descriptors);
  EXPECT_LE(end.residentKiB, start.residentKiB + residentMarginKiB);
  EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace varnwick::faults
