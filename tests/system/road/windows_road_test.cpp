// The whole road with the Windows program in connect mode, run by scripts/test-windows inside its
// network namespace: Debian's adb client on 127.0.0.1:5038 of varnwick-headless.exe under Wine,
// through the Linux varnwick-relay, to this process sharing an emulated device of the real adb
// server on 5037 with the share module's own code. The Windows program wants 127.0.0.1:8765 as a
// Linux program would, so the sharing side is no second program. VARNWICK_WINE names the Wine
// loader and VARNWICK_WINDOWS_HEADLESS the program; without them the test fails, it never skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "adb/local_adb.hpp"
#include "relay/relay_endpoint.hpp"
#include "share/share_mode.hpp"
#include "tests/support/adb_client.hpp"
#include "tests/support/emulated_device.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/relay_command_line.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/wine_names.hpp"

namespace varnwick {
namespace {

using control::Role;
using testing::adbClient;
using testing::builtRelayPort;
using testing::eventually;
using testing::ProgramProcess;
using testing::variable;
using testing::windowsPath;
using namespace std::chrono_literals;

constexpr std::uint16_t controlPort = 8765;
constexpr std::uint16_t entryPort = 5038;
const std::string token = "windows-road-token";

nlohmann::json post(const std::string& route, const nlohmann::json& body = nlohmann::json::object()) {
  return nlohmann::json::parse(testing::httpPost(controlPort, route, body.dump()).body);
}

std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  messages.reserve(lines.size());
  for (const auto& line : lines) messages.push_back(line.substr(line.find(" | ") + 3));
  return messages;
}

// The Windows program's log, without time stamps.
std::vector<std::string> windowsLog() {
  const auto document = nlohmann::json::parse(testing::httpGet(controlPort, "/api/status").body);
  return messagesOf(document["logs"].get<std::vector<std::string>>());
}

// A log for a failure message, one line each.
std::string shown(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

int countStarting(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
    return message.starts_with(prefix);
  }));
}

class WindowsRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(wine_.empty()) << "VARNWICK_WINE names the Wine loader";
    ASSERT_FALSE(program_.empty()) << "VARNWICK_WINDOWS_HEADLESS names varnwick-headless.exe";
    ASSERT_TRUE(adb::startAdbServer());
    const auto attached = device_.attach();
    ASSERT_TRUE(attached) << attached.error().text;

    std::ofstream(pki_.folder() / "tokens") << token << "\n";
    relay_ = std::make_unique<ProgramProcess>(
        VARNWICK_RELAY_PROGRAM,
        testing::relayCommandLine(builtRelayPort(), certificate_, pki_.folder() / "tokens", "42000-42009"));
    ASSERT_TRUE(testing::relayStarted(*relay_)) << relay_->standardError();
  }

  void TearDown() override {
    if (windows_) {
      if (windows_->running()) post("/api/stop-client");
      windows_.reset();
    }
    share::stopShareMode(sharing_);
    // The agent link sees the relay go and, its role stopped, ends.
    relay_.reset();
  }

  // Shares the emulated device as the program's share mode does; the remote port the relay gave it.
  int shareDevice() {
    const std::string serial = device_.serial();
    control::DeviceList probe;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& entry : adb::refreshDevices(probe)) {
            if (entry.serial == serial) return true;
          }
          return false;
        },
        20s))
        << "the adb server never listed the emulated device";
    const auto started = share::startShareMode(sharing_, {token, {serial}}, shareSettings_);
    EXPECT_TRUE(started.has_value()) << started.error().text;
    const std::regex portLine(std::regex_replace(serial, std::regex(R"([.])"), R"(\.)") +
                              R"(: 远程端口 (\d+))");
    std::smatch port;
    std::string found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& message : messagesOf(sharing_.logLines())) {
        if (std::regex_match(message, port, portLine)) {
          found = port[1].str();
          return true;
        }
      }
      return false;
    })) << shown(sharing_.logLines());
    return found.empty() ? 0 : std::stoi(found);
  }

  const std::string wine_ = variable("VARNWICK_WINE");
  const std::string program_ = variable("VARNWICK_WINDOWS_HEADLESS");
  testing::EmulatedDevice device_;
  testing::TestPki pki_;
  testing::IssuedCertificate certificate_ = pki_.issue({"localhost"}, {"127.0.0.1", "::1"});
  // This process's own trust, for the sharing side; the Windows program gets its own below.
  testing::ScopedEnvironment certFile_{"SSL_CERT_FILE", pki_.caFile().string()};
  testing::ScopedEnvironment certDir_{"SSL_CERT_DIR", std::nullopt};
  // Both builds take the same relay host, so the relay runs where the Windows program looks for it.
  const share::ShareSettings shareSettings_{
      relay::RelayEndpoint("localhost:" + std::to_string(builtRelayPort())),
      {boost::asio::ip::address_v4::loopback(), 5037},
      adb::AdbTool()};
  control::ControlState sharing_;
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> windows_;
};

TEST_F(WindowsRoadTest, AdbOnTheEntryOfTheWindowsProgramReachesTheDeviceSharedOnLinux) {
  const std::string serial = device_.serial();
  const int remotePort = shareDevice();
  ASSERT_NE(remotePort, 0);

  // The relay's CA goes to the Windows program as a user would hand it over: SSL_CERT_FILE with
  // a Windows path.
  windows_ = std::make_unique<ProgramProcess>(
      wine_, std::vector<std::string>{program_},
      std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", windowsPath(pki_.caFile())},
                                                        {"SSL_CERT_DIR", std::nullopt}});
  ASSERT_TRUE(testing::waitForPort(controlPort, 60s))
      << windows_->standardOutput() << windows_->standardError();

  const auto connected = post("/api/start-client", {{"token", token}, {"port", remotePort}});
  ASSERT_EQ(connected["clientRunning"], true) << connected.dump();
  EXPECT_EQ(countStarting(windowsLog(), "远程端口 " + std::to_string(remotePort) + " 已映射到本机 5038"), 1);

  const std::string port = std::to_string(entryPort);
  const std::string listing = adbClient({"-P", port, "devices", "-l"});
  EXPECT_NE(listing.find(serial), std::string::npos)
      << listing << "the Windows program's log:" << shown(windowsLog());
  EXPECT_NE(listing.find("model:" + device_.identity().model), std::string::npos) << listing;
  const std::string hello = adbClient({"-P", port, "-s", serial, "shell", "echo", "hello", "from", "Wine"});
  EXPECT_EQ(hello, "hello from Wine\n");
  // A bulk answer, many relay frames long, through Wine's sockets.
  constexpr std::uint64_t bulk = 300 * 1024;
  const std::string pattern = adbClient({"-P", port, "-s", serial, "shell", "pattern", std::to_string(bulk)});
  std::string expected(bulk, '\0');
  for (std::uint64_t index = 0; index < bulk; ++index) expected[index] = testing::patternByte(index);
  EXPECT_EQ(pattern.size(), bulk);
  EXPECT_TRUE(pattern == expected) << "the pattern came back changed";
  // The transcript, for whoever reads the stage's log.
  std::cout << "$ adb -P 5038 devices -l\n"
            << listing << "$ adb -P 5038 -s " << serial << " shell echo hello from Wine\n"
            << hello;

  // Every adb connection was one tunnel on each side, and each has closed again.
  EXPECT_TRUE(eventually([&] {
    const auto log = windowsLog();
    const auto shared = messagesOf(sharing_.logLines());
    const int opened = countStarting(log, "Varnwick 隧道已连接");
    return opened >= 3 && countStarting(log, "Varnwick 隧道已关闭") == opened &&
           countStarting(shared, serial + ": 设备隧道已建立") == opened &&
           countStarting(shared, serial + ": 设备隧道已关闭") == opened;
  })) << "\nthe Windows program's log:"
      << shown(windowsLog()) << "\nthe sharing side's log:" << shown(sharing_.logLines());

  post("/api/stop-client");
  EXPECT_EQ(countStarting(windowsLog(), "远程设备连接已停止"), 1);
  windows_.reset();
  // Wine's server lets go of the ended program's sockets a moment after the program itself.
  EXPECT_TRUE(eventually([] { return !testing::waitForPort(controlPort, 100ms); }, 5s))
      << "the Windows program still serves its page";
}

}  // namespace
}  // namespace varnwick
