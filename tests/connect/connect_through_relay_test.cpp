// Connect mode against the real relay server: a sharing side made of the program's own agent
// link, with a stand-in for the ADB server whose device service echoes, and local clients on
// the entry.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "connect/connect_mode.hpp"
#include "control/routes.hpp"
#include "relay-server/server/relay_server.hpp"
#include "relay-server/transport/server_tls.hpp"
#include "share/agent_link.hpp"
#include "tests/share/adb_stand_in.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::connect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using control::Role;
using testing::eventually;

const std::string token = "secret token of the team";

std::uint16_t freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

int countLines(const control::ControlState& state, std::string_view message) {
  int count = 0;
  for (const auto& line : state.logLines())
    count += line.ends_with(std::string(" | ") + std::string(message));
  return count;
}

// An empty log gives an empty string, so polling on a prefix can begin before the first line
// exists.
std::string lastLogMessage(const control::ControlState& state) {
  const auto lines = state.logLines();
  return lines.empty() ? std::string() : lines.back().substr(lines.back().find(" | ") + 3);
}

// The period of 61 shares no factor with power-of-two block sizes, so a lost block shows: dropping
// 4096 bytes shifts the pattern by 9. Different seeds reveal data that reached the wrong
// connection.
std::string patternOf(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i % 61);
  return data;
}

// Sends `data` and reads the same number of bytes back.
std::string echoThrough(tcp::socket& socket, const std::string& data) {
  std::string back(data.size(), '\0');
  // Writing needs its own thread. With more data than the socket buffers hold, the echo would fill
  // the way back while nobody reads, and both ends would block.
  std::thread writer([&] { asio::write(socket, asio::buffer(data)); });
  asio::read(socket, asio::buffer(back));
  writer.join();
  return back;
}

class ConnectThroughRelayTest : public ::testing::Test {
 protected:
  ConnectThroughRelayTest() {
    // A CA installed long ago, as on a user's machine: connections opened ahead are used (one
    // written just now is read again for every connection, and they would not be).
    std::filesystem::last_write_time(pki_.caFile(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    relay_server::RelayConfig config;
    config.listen = {asio::ip::address_v4::loopback(), 0};
    config.ports = {41000, 41009};
    config.threads = 2;
    config.limits.agentIdleTimeout = std::chrono::seconds(4);
    const auto certificate = pki_.issue();
    relay_ = std::make_unique<relay_server::RelayServer>(
        config, relay_server::TokenList::fromTokens({token}),
        relay_server::loadServerTls(certificate.certificateFile, certificate.keyFile).value());
    relayEndpoint_ = relay::RelayEndpoint("127.0.0.1:" + std::to_string(relay_->open().value().port()));
    settings_.relay = relayEndpoint_;
    relay_->start();

    // The sharing side: the program's own agent link for one device whose "ADB server" echoes,
    // with share mode's spare.
    sharing_.setRunning(Role::share, true);
    const auto run = sharing_.beginRun(Role::share);
    auto tunnels = std::make_shared<relay::TunnelLauncher>(relayEndpoint_, [run] { return run->isOpen(); });
    std::thread(share::runAgentLink, "device-1", "Pixel_7", token, sharing_,
                share::ShareSettings{relayEndpoint_, echo_.endpoint(), adb::AdbTool()}, run,
                std::move(tunnels))
        .detach();
    EXPECT_TRUE(eventually([&] { return lastLogMessage(sharing_).starts_with("device-1: 远程端口 "); }));
    remotePort_ = std::stoi(lastLogMessage(sharing_).substr(std::string("device-1: 远程端口 ").size()));
  }

  ~ConnectThroughRelayTest() override {
    stopConnectMode(connecting_);
    sharing_.setRunning(Role::share, false);
    sharing_.endRun(Role::share);
    relay_->stop();
    relay_->wait();
  }

  nlohmann::json startConnecting(const std::string& withToken, int port) {
    const nlohmann::json body = {{"token", withToken}, {"port", port}};
    control::RoleActions actions;
    actions.startConnect = [this](const control::ControlState& state, const control::ConnectStart& request) {
      return startConnectMode(state, request, settings_);
    };
    const control::Routes routes(connecting_, {}, actions);
    return nlohmann::json::parse(routes.handle("POST", "/api/start-client", body.dump()).body);
  }

  // Returns once the entry has the connection; the tunnel behind it may still be opening. io_ is
  // not run, since the calls on these sockets are synchronous.
  tcp::socket connectLocally() {
    tcp::socket socket(io_);
    socket.connect(settings_.entry);
    return socket;
  }

  // A local connection that has opened the shared device's echoing service, as adb opens one.
  tcp::socket openDeviceStream() {
    auto socket = connectLocally();
    asio::write(socket, asio::buffer(std::string("0017host:transport:device-1"
                                                 "0009shell:cat")));
    std::string okays(8, '\0');
    asio::read(socket, asio::buffer(okays));
    EXPECT_EQ(okays, "OKAYOKAY");
    return socket;
  }

  testing::TestPki pki_;
  testing::ScopedEnvironment roots_{"SSL_CERT_FILE", pki_.caFile().string()};
  share::AdbStandIn echo_;
  std::unique_ptr<relay_server::RelayServer> relay_;
  relay::RelayEndpoint relayEndpoint_{""};
  control::ControlState sharing_;
  control::ControlState connecting_;
  int remotePort_ = 0;
  ConnectSettings settings_{relayEndpoint_,
                            tcp::endpoint(asio::ip::address_v4::loopback(), freeLoopbackPort())};
  asio::io_context io_;
};

TEST_F(ConnectThroughRelayTest, TwoLocalConnectionsGetTunnelsOfTheirOwn) {
  ASSERT_EQ(startConnecting(token, remotePort_)["clientRunning"], true);

  auto first = openDeviceStream();
  auto second = openDeviceStream();
  const std::string firstData = patternOf(300 * 1024, 'A');
  const std::string secondData = patternOf(200 * 1024 + 7, 'a');
  std::string firstBack, secondBack;
  std::thread other([&] { secondBack = echoThrough(second, secondData); });
  firstBack = echoThrough(first, firstData);
  other.join();

  EXPECT_TRUE(firstBack == firstData);
  EXPECT_TRUE(secondBack == secondData);
  EXPECT_EQ(countLines(connecting_, "Varnwick 隧道已连接"), 2);
  EXPECT_EQ(echo_.connections(), 2);
  EXPECT_EQ(countLines(sharing_, "device-1: 设备隧道已建立"), 2);

  first.close();
  second.close();
  EXPECT_TRUE(eventually([&] { return countLines(connecting_, "Varnwick 隧道已关闭") == 2; }));
  EXPECT_TRUE(eventually([&] { return countLines(sharing_, "device-1: 设备隧道已关闭") == 2; }));
}

// adb's pattern: one connection right after another, each on the spares the one before left.
TEST_F(ConnectThroughRelayTest, ConnectionsInQuickSuccessionEachGetATunnelOfTheirOwn) {
  ASSERT_EQ(startConnecting(token, remotePort_)["clientRunning"], true);
  constexpr int connections = 5;
  for (int i = 0; i < connections; ++i) {
    auto local = openDeviceStream();
    const std::string data = "command " + std::to_string(i);
    EXPECT_EQ(echoThrough(local, data), data);
    local.close();
    EXPECT_TRUE(eventually([&] { return countLines(connecting_, "Varnwick 隧道已关闭") == i + 1; }));
    EXPECT_TRUE(eventually([&] { return countLines(sharing_, "device-1: 设备隧道已关闭") == i + 1; }));
  }
  EXPECT_EQ(echo_.connections(), connections);
  EXPECT_TRUE(eventually([&] { return countLines(connecting_, "Varnwick 隧道已关闭") == connections; }));
  // The lines of five tunnels, in the order of a tunnel each: nothing more, nothing else.
  std::vector<std::string> expected{"远程端口 " + std::to_string(remotePort_) + " 已映射到本机 5038"};
  for (int i = 0; i < connections; ++i)
    expected.insert(expected.end(), {"Varnwick 隧道已连接", "Varnwick 隧道已关闭"});
  std::vector<std::string> messages;
  for (const auto& line : connecting_.logLines()) messages.push_back(line.substr(line.find(" | ") + 3));
  EXPECT_EQ(messages, expected);
}

struct RelayRefusal {
  const char* name;
  std::string token;
  int port;  // 0: the shared device's port
  const char* error;
  friend void PrintTo(const RelayRefusal& value, std::ostream* out) { *out << value.name; }
};

class ConnectRefusedByRelayTest : public ConnectThroughRelayTest,
                                  public ::testing::WithParamInterface<RelayRefusal> {};

TEST_P(ConnectRefusedByRelayTest, ClosesTheLocalConnectionWithoutAClosingLine) {
  const auto& refusal = GetParam();
  ASSERT_EQ(startConnecting(refusal.token, refusal.port ? refusal.port : remotePort_)["clientRunning"], true);

  auto local = connectLocally();
  char byte = 0;
  boost::system::error_code error;
  asio::read(local, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(eventually([&] {
    return lastLogMessage(connecting_) == std::string("远程连接失败：") + refusal.error;
  })) << lastLogMessage(connecting_);
  EXPECT_EQ(countLines(connecting_, "Varnwick 隧道已连接"), 0);
  EXPECT_EQ(countLines(connecting_, "Varnwick 隧道已关闭"), 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ConnectRefusedByRelayTest,
                         ::testing::Values(RelayRefusal{"UnknownToken", "not a token", 0,
                                                        "HTTP error: 401 Unauthorized: token not accepted"},
                                           RelayRefusal{"NoDeviceOnPort", token, 41009,
                                                        "HTTP error: 404 Not Found: no device on this port"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectThroughRelayTest, StopClosesTheEntryButNotTheOpenTunnel) {
  ASSERT_EQ(startConnecting(token, remotePort_)["clientRunning"], true);
  auto tunnel = openDeviceStream();
  EXPECT_EQ(echoThrough(tunnel, "before the stop"), "before the stop");

  stopConnectMode(connecting_);
  EXPECT_TRUE(eventually([&] {
    tcp::socket probe(io_);
    boost::system::error_code error;
    probe.connect(settings_.entry, error);
    return error == asio::error::connection_refused;
  }));

  EXPECT_EQ(echoThrough(tunnel, "after the stop"), "after the stop");
  EXPECT_EQ(countLines(connecting_, "Varnwick 隧道已关闭"), 0);
  tunnel.close();
  EXPECT_TRUE(eventually([&] { return countLines(connecting_, "Varnwick 隧道已关闭") == 1; }));
}

}  // namespace
}  // namespace varnwick::connect
