// The relay misbehaving on a tunnel under the real program, played by a scripted stand-in at
// the relay's address: a ping, a text or a close on a tunnel connection, and a relay that stops
// reading while the local client keeps sending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "tests/system/faults/fault_rig.hpp"

namespace varnwick::faults {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::PeerConnection;

struct TunnelEnding {
  const char* name;
  std::function<bool(PeerConnection&)> send;
};

const std::vector<TunnelEnding>& tunnelEndings() {
  static const std::vector<TunnelEnding> endings{
      {"ping", [](PeerConnection& relay) { return relay.sendPing("are you there"); }},
      {"text",
       [](PeerConnection& relay) { return relay.sendText(R"({"type":"tunnel-open","connId":"x"})"); }},
      {"close", [](PeerConnection& relay) { return relay.sendClose(1000); }},
  };
  return endings;
}

std::string joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const auto& message : messages) all += message;
  return all;
}

class ScriptedRelayFaultTest : public FaultRig {
 protected:
  void SetUp() override {
    FaultRig::SetUp();
    startScriptedRelay();
    ASSERT_NO_FATAL_FAILURE(startProgram());
  }
};

TEST_F(ScriptedRelayFaultTest, ClientTunnelEndsOnPingTextOrClose) {
  ASSERT_NO_FATAL_FAILURE(startConnect(42000));
  const int idleThreads = sample().threads;
  asio::io_context io;

  int round = 0;
  for (const auto& ending : tunnelEndings()) {
    SCOPED_TRACE(ending.name);
    ++round;
    tcp::socket local(io);
    local.connect({asio::ip::address_v4::loopback(), entryPort});
    const auto relay = scripted_->nextConnection();
    ASSERT_TRUE(relay) << describe();
    EXPECT_NE(relay->target().find("role=adb-client&port=42000&"), std::string::npos) << relay->target();
    ASSERT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已连接") == round; })) << describe();

    ASSERT_TRUE(relay->sendBinary("from the relay"));
    EXPECT_EQ(receiveExactly(local, 14), "from the relay");
    asio::write(local, asio::buffer(std::string("to the relay")));
    EXPECT_EQ(joined(relay->binaryMessages(12)), "to the relay");

    ASSERT_TRUE(ending.send(*relay));
    EXPECT_TRUE(seesEnd(local)) << describe();
    EXPECT_TRUE(relay->waitForEnd()) << "the program kept the relay connection open";
    EXPECT_FALSE(relay->closeFrameReceived()) << "the program must drop, not close";
    EXPECT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已关闭") == round; })) << describe();
    EXPECT_TRUE(threadsSettleAt(idleThreads)) << "threads " << sample().threads << " idle " << idleThreads;
  }
  EXPECT_TRUE(program_->running());
}

TEST_F(ScriptedRelayFaultTest, DeviceTunnelEndsOnPingTextOrClose) {
  ASSERT_TRUE(eventually([&] { return !post("/api/refresh-devices")["devices"].empty(); }, 20s));
  ASSERT_EQ(post("/api/start-server", {{"token", token}, {"selected", {serial()}}})["serverRunning"], true);
  const auto agent = scripted_->nextConnection();
  ASSERT_TRUE(agent) << describe();
  const auto registration = agent->nextMessage();
  ASSERT_TRUE(registration && registration->kind == testing::PeerMessageKind::text) << describe();
  ASSERT_TRUE(eventually([&] { return countLogged(serial() + ": 已上线中继") == 1; })) << describe();
  const int idleThreads = sample().threads;

  int round = 0;
  for (const auto& ending : tunnelEndings()) {
    SCOPED_TRACE(ending.name);
    ++round;
    const std::string connId = std::string("fault-") + ending.name;
    ASSERT_TRUE(agent->sendText(nlohmann::json{{"type", "tunnel-open"}, {"connId", connId}}.dump()));
    const auto tunnel = scripted_->nextConnection();
    ASSERT_TRUE(tunnel) << describe();
    EXPECT_NE(tunnel->target().find("role=adb-agent&"), std::string::npos) << tunnel->target();
    EXPECT_NE(tunnel->target().find("&connId=" + connId + "&"), std::string::npos) << tunnel->target();
    ASSERT_TRUE(eventually([&] { return countLogged(serial() + ": 设备隧道已建立") == round; }))
        << describe();

    // The tunnel reaches the real adb server: a request that keeps its connection open (the
    // server goes on reporting device changes) is answered through it.
    ASSERT_TRUE(tunnel->sendBinary("0012host:track-devices"));
    EXPECT_TRUE(joined(tunnel->binaryMessages(4)).starts_with("OKAY")) << describe();
    EXPECT_EQ(countLogged(serial() + ": 设备隧道已关闭"), round - 1)
        << "the adb server ended the tunnel itself";

    ASSERT_TRUE(ending.send(*tunnel));
    EXPECT_TRUE(tunnel->waitForEnd()) << "the program kept the relay connection open";
    EXPECT_FALSE(tunnel->closeFrameReceived()) << "the program must drop, not close";
    EXPECT_TRUE(eventually([&] { return countLogged(serial() + ": 设备隧道已关闭") == round; }))
        << describe();
    EXPECT_TRUE(threadsSettleAt(idleThreads)) << "threads " << sample().threads << " idle " << idleThreads;
  }
  EXPECT_TRUE(program_->running());
}

TEST_F(ScriptedRelayFaultTest, RelayThatStopsReadingKeepsTheProgramsMemoryBounded) {
  ASSERT_NO_FATAL_FAILURE(startConnect(42000));
  scripted_->setScript({.readMessages = false});
  asio::io_context io;
  tcp::socket local(io);
  local.connect({asio::ip::address_v4::loopback(), entryPort});
  const auto relay = scripted_->nextConnection();
  ASSERT_TRUE(relay) << describe();
  ASSERT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已连接") == 1; })) << describe();

  const auto before = sample();
  auto highest = before;
  // The client sends until nothing more is taken for two seconds, the resident memory of the
  // program sampled all along.
  local.non_blocking(true);
  const std::string block(64 * 1024, 'b');
  std::uint64_t accepted = 0;
  constexpr std::uint64_t giveUpAt = 256ull * 1024 * 1024;
  auto lastProgress = std::chrono::steady_clock::now();
  while (accepted < giveUpAt && std::chrono::steady_clock::now() - lastProgress < 2s) {
    boost::system::error_code error;
    const auto written = local.write_some(asio::buffer(block), error);
    if (!error) {
      accepted += written;
      lastProgress = std::chrono::steady_clock::now();
    } else {
      ASSERT_EQ(error, asio::error::would_block) << error.message();
      pollfd waiting{local.native_handle(), POLLOUT, 0};
      ::poll(&waiting, 1, 100);
    }
    const auto now = sample();
    if (now.residentKiB > highest.residentKiB) highest = now;
  }
  std::cout << "relay not reading: the local client got " << accepted / 1024
            << " KiB in before it stalled; program " << before << " before, highest rss "
            << highest.residentKiB << "KiB while pushing\n";
  EXPECT_LT(accepted, giveUpAt) << "the sender never stalled";
  // Socket buffers in the kernel hold what was taken; the program itself holds a message per
  // direction.
  EXPECT_LT(highest.residentKiB - before.residentKiB, 8 * 1024)
      << "the program buffers what the relay does not read";

  // Nothing was lost: once the relay reads again it gets every byte taken, in order.
  relay->startReading();
  const auto messages = relay->binaryMessages(accepted, 30s);
  std::size_t received = 0;
  bool withinChunk = true;
  for (const auto& message : messages) {
    received += message.size();
    withinChunk =
        withinChunk && message.size() <= 16 * 1024 && message.find_first_not_of('b') == std::string::npos;
  }
  EXPECT_EQ(received, accepted);
  EXPECT_TRUE(withinChunk) << "messages of at most 16 KiB carrying the client's bytes";

  local.close();
  EXPECT_TRUE(eventually([&] { return countLogged("Varnwick 隧道已关闭") == 1; })) << describe();
  EXPECT_TRUE(relay->waitForEnd());
}

}  // namespace
}  // namespace varnwick::faults
