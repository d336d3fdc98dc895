// The whole road as a user runs it: Debian's adb server on 5037 with an (emulated) device, the
// varnwick-relay program, and the varnwick program in both roles at once, driven through its
// control API. An ADB client on 5038 then reaches the device through client tunnel, relay,
// device tunnel and ADB server.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "adb/local_adb.hpp"
#include "tests/support/adb_client.hpp"
#include "tests/support/emulated_device.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/relay_command_line.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::adbClient;
using testing::adbRequest;
using testing::builtRelayPort;
using testing::eventually;
using testing::ProgramProcess;

// The program is started without arguments, so this must match the port it opens by itself.
constexpr std::uint16_t controlPort = 8765;
constexpr std::uint16_t entryPort = 5038;
const std::string token = "road-token-of-the-team";

// The default body is an empty object because a default-constructed json would be sent as "null".
// Only the body comes back, not the HTTP status; a reply that is not JSON throws and so fails the
// test.
nlohmann::json post(const std::string& route, const nlohmann::json& body = nlohmann::json::object()) {
  return nlohmann::json::parse(testing::httpPost(controlPort, route, body.dump()).body);
}

nlohmann::json status() { return nlohmann::json::parse(testing::httpGet(controlPort, "/api/status").body); }

// Fetches a fresh status on each call, so it can be polled. The message has to be the whole rest
// of the line after a separator, which is why lines ending in a varying number go through
// countLogged instead.
bool logged(const std::string& message) {
  const auto document = status();
  for (const auto& line : document["logs"]) {
    if (line.get<std::string>().ends_with(" | " + message)) return true;
  }
  return false;
}

// Counts lines by how their message begins, for messages whose end varies: the prefix "S: 远程端口 "
// counts "... | S: 远程端口 42003" whatever the number is.
int countLogged(const std::string& prefix) {
  int count = 0;
  const auto document = status();
  for (const auto& line : document["logs"]) {
    const auto text = line.get<std::string>();
    // The first separator ends the line's head, and 3 is its length. The comparison adds 1 or 0.
    count += text.substr(text.find(" | ") + 3).starts_with(prefix);
  }
  return count;
}

class WholeRoadTest : public ::testing::Test {
 protected:
  // The order matters: the device attaches to a running ADB server, and the relay is up before the
  // program that connects to it. A failed assertion here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    ASSERT_TRUE(adb::startAdbServer());
    const auto attached = device_.attach();
    ASSERT_TRUE(attached) << attached.error().text;

    // The temporary stream closes at the end of this statement, so the token is on disk before the
    // relay is started with this file.
    std::ofstream(pki_.folder() / "tokens") << token << "\n";
    startRelay();
    // SSL_CERT_FILE points OpenSSL at the test's own authority, which issued the relay's
    // certificate.
    program_ = std::make_unique<ProgramProcess>(
        VARNWICK_HEADLESS_PROGRAM, std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", pki_.caFile().string()}});
    ASSERT_TRUE(testing::waitForPort(controlPort)) << program_->standardError();
  }

  void TearDown() override {
    // The program is null when SetUp gave up early. The comma keeps both posts under the one
    // condition.
    if (program_) post("/api/stop-server"), post("/api/stop-client");
    program_.reset();
    relay_.reset();
  }

  // Starts a relay with the same port, certificate and token file each time. The new process is
  // created before the assignment drops the old one, so a running relay must be stopped first.
  void startRelay() {
    relay_ = std::make_unique<ProgramProcess>(
        VARNWICK_RELAY_PROGRAM,
        testing::relayCommandLine(builtRelayPort(), certificate_, pki_.folder() / "tokens", "42000-42009"));
    ASSERT_TRUE(testing::relayStarted(*relay_)) << relay_->standardError();
  }

  testing::EmulatedDevice device_;
  testing::TestPki pki_;
  // Has to stay below pki_, since members are initialized in the order of their declaration.
  testing::IssuedCertificate certificate_ = pki_.issue({"localhost"}, {"127.0.0.1", "::1"});
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> program_;
};

TEST_F(WholeRoadTest, AdbClientOnTheEntryReachesTheSharedDevice) {
  const std::string serial = device_.serial();
  ASSERT_TRUE(eventually(
      [&] {
        // Each attempt asks for a new refresh; an entry that has the serial but not yet the right
        // model counts as not ready.
        const auto refreshed = post("/api/refresh-devices");
        for (const auto& entry : refreshed["devices"]) {
          if (entry["serial"] == serial) return entry["model"] == device_.identity().model;
        }
        return false;
      },
      std::chrono::seconds(20)))
      << adbClient({"devices", "-l"}) << status().dump();

  // The inner braces around the serial make a JSON array with one element.
  const auto shared = post("/api/start-server", {{"token", token}, {"selected", {serial}}});
  ASSERT_EQ(shared["serverRunning"], true) << shared.dump();
  ASSERT_TRUE(eventually([&] { return logged(serial + ": 已上线中继"); })) << status()["logs"].dump(1);
  // Exactly one such line, so the search below has a single candidate for the port.
  ASSERT_TRUE(eventually([&] { return countLogged(serial + ": 远程端口 ") == 1; }));
  std::string portLine;
  const auto document = status();
  for (const auto& line : document["logs"]) {
    const auto text = line.get<std::string>();
    if (text.find(serial + ": 远程端口 ") != std::string::npos) portLine = text;
  }
  // The port is the text after the last space: a line ending in "远程端口 42003" gives 42003.
  const int remotePort = std::stoi(portLine.substr(portLine.rfind(' ') + 1));

  const auto connected = post("/api/start-client", {{"token", token}, {"port", remotePort}});
  ASSERT_EQ(connected["clientRunning"], true) << connected.dump();
  // Not polled: the line must already be logged when start-client has answered.
  EXPECT_TRUE(logged("远程端口 " + std::to_string(remotePort) + " 已映射到本机 5038"));

  const std::string listing = adbClient({"-P", std::to_string(entryPort), "devices", "-l"});
  EXPECT_NE(listing.find(serial), std::string::npos) << listing;
  EXPECT_NE(listing.find("model:" + device_.identity().model), std::string::npos) << listing;

  const std::string hello =
      adbClient({"-P", std::to_string(entryPort), "-s", serial, "shell", "echo", "hello"});
  EXPECT_EQ(hello, "hello\n");
  // The transcript, for whoever reads the test log.
  std::cout << "$ adb -P 5038 devices -l\n"
            << listing << "$ adb -P 5038 -s " << serial << " shell echo hello\n"
            << hello;

  // Tunnels close a little after the adb client exits, hence the polling. The lower bounds of 2
  // keep the equalities from passing as 0 == 0.
  EXPECT_TRUE(eventually([&] {
    return countLogged("Varnwick 隧道已连接") >= 2 && countLogged(serial + ": 设备隧道已建立") >= 2 &&
           countLogged("Varnwick 隧道已关闭") == countLogged("Varnwick 隧道已连接") &&
           countLogged(serial + ": 设备隧道已关闭") == countLogged(serial + ": 设备隧道已建立");
  })) << status()["logs"].dump(1);

  // An open tunnel outlives the stop of share mode.
  asio::io_context io;
  // A raw socket, unlike a run of adb, stays open for as long as the test needs.
  tcp::socket tunnel(io);
  tunnel.connect({asio::ip::address_v4::loopback(), entryPort});
  // Binds this connection to the device, so it must precede the shell request on the same socket.
  ASSERT_TRUE(adbRequest(tunnel, "host:transport:" + serial));
  ASSERT_TRUE(adbRequest(tunnel, "shell:cat"));
  post("/api/stop-server");
  EXPECT_TRUE(logged("本地设备共享已停止"));
  const std::string ping = "still carried after the stop";
  asio::write(tunnel, asio::buffer(ping));
  std::string echoed(ping.size(), '\0');
  // Blocks until as many bytes as were sent have come back, and throws if the tunnel closes first.
  asio::read(tunnel, asio::buffer(echoed));
  EXPECT_EQ(echoed, ping);
}

TEST_F(WholeRoadTest, AgentLinkComesBackOnlineAfterTheRelayRestarts) {
  const std::string serial = device_.serial();
  ASSERT_TRUE(
      eventually([&] { return !post("/api/refresh-devices")["devices"].empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(post("/api/start-server", {{"token", token}, {"selected", {serial}}})["serverRunning"], true);
  // Pinned to one here so that a count of two later proves a second registration.
  ASSERT_TRUE(eventually([&] { return countLogged(serial + ": 已上线中继") == 1; }));

  relay_->stop();
  // While the relay is away the link retries every 3 seconds, one failure line per attempt.
  EXPECT_TRUE(eventually([&] { return countLogged(serial + ": 中继连接失败：IO error: ") >= 1; }));
  // The program is left alone and share mode is not started again, so the link has to return by
  // its own retries.
  startRelay();
  EXPECT_TRUE(
      eventually([&] { return countLogged(serial + ": 已上线中继") == 2; }, std::chrono::seconds(15)));
  // Only the prefix is counted, so the second port may differ from the first.
  EXPECT_TRUE(eventually([&] { return countLogged(serial + ": 远程端口 ") == 2; }));
}

}  // namespace
}  // namespace varnwick
