// The whole road as a user runs it: Debian's adb server on 5037 with an (emulated) device, the
// varnwick-relay program, and the varnwick program in both roles at once, driven through its
// control API. An ADB client on 5038 then reaches the device through client tunnel, relay,
// device tunnel and ADB server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "adb/local_adb.hpp"
#include "share/request_allow_list.hpp"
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

constexpr std::uint16_t controlPort = 8765;
constexpr std::uint16_t entryPort = 5038;
const std::string token = "road-token-of-the-team";

// An answer that is not JSON makes parse throw, which fails the running test at once. Routes
// without parameters get an empty object as their body.
nlohmann::json post(const std::string& route, const nlohmann::json& body = nlohmann::json::object()) {
  return nlohmann::json::parse(testing::httpPost(controlPort, route, body.dump()).body);
}

nlohmann::json status() { return nlohmann::json::parse(testing::httpGet(controlPort, "/api/status").body); }

// Matches the whole message after the stamp, so a line that goes on after `message` does not
// count. countLogged is the one to use for lines with a variable ending.
bool logged(const std::string& message) {
  // The document is kept in a local because the loop holds a reference into it. Looping over
  // status()["logs"] directly would leave that reference pointing into a destroyed temporary.
  const auto document = status();
  for (const auto& line : document["logs"]) {
    if (line.get<std::string>().ends_with(" | " + message)) return true;
  }
  return false;
}

// Counts the lines whose message starts with `prefix`. The tests use the count to tell a first
// event from its repetition, such as the second time a device comes online.
int countLogged(const std::string& prefix) {
  int count = 0;
  const auto document = status();
  for (const auto& line : document["logs"]) {
    const auto text = line.get<std::string>();
    count += text.substr(text.find(" | ") + 3).starts_with(prefix);
  }
  return count;
}

// Sets up the road from the far end: ADB server and device, then the relay, then the program that
// connects to it. Each test starts with both roles stopped and drives them through the control
// API.
class WholeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adb::startAdbServer());
    const auto attached = device_.attach();
    ASSERT_TRUE(attached) << attached.error().text;

    // The unnamed stream is closed at the end of this statement, so the token is on disk before
    // the relay is started with that file.
    std::ofstream(pki_.folder() / "tokens") << token << "\n";
    startRelay();
    // SSL_CERT_FILE makes the program's TLS library trust the test's own CA, which issued the
    // relay's certificate. Without it the connection to the relay would fail at certificate
    // verification.
    program_ = std::make_unique<ProgramProcess>(
        VARNWICK_HEADLESS_PROGRAM, std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", pki_.caFile().string()}});
    // The tests post to the control API straight away, so setup waits until something listens on
    // its port.
    ASSERT_TRUE(testing::waitForPort(controlPort)) << program_->standardError();
  }

  void TearDown() override {
    // The roles are stopped through the program's own API, so this has to come before the program
    // is reset. The relay goes last, while nothing depends on it any more.
    if (program_) post("/api/stop-server"), post("/api/stop-client");
    program_.reset();
    relay_.reset();
  }

  // Can be called again within a test, with the same port, certificate and tokens. The new process
  // is started before the assignment destroys the old one, so a running relay must be stopped
  // first to free the port.
  void startRelay() {
    relay_ = std::make_unique<ProgramProcess>(
        VARNWICK_RELAY_PROGRAM,
        testing::relayCommandLine(builtRelayPort(), certificate_, pki_.folder() / "tokens", "42000-42009"));
    ASSERT_TRUE(testing::relayStarted(*relay_)) << relay_->standardError();
  }

  testing::EmulatedDevice device_;
  testing::TestPki pki_;
  // Initialised from pki_, so it must stay declared after it. It names localhost and both loopback
  // addresses, whichever of them the program connects by.
  testing::IssuedCertificate certificate_ = pki_.issue({"localhost"}, {"127.0.0.1", "::1"});
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> program_;
};

TEST_F(WholeRoadTest, AdbClientOnTheEntryReachesTheSharedDevice) {
  const std::string serial = device_.serial();
  ASSERT_TRUE(eventually(
      [&] {
        // Each poll asks for a fresh list. A device that is listed but does not show its model yet
        // counts as not ready, and the next poll looks again.
        const auto refreshed = post("/api/refresh-devices");
        for (const auto& entry : refreshed["devices"]) {
          if (entry["serial"] == serial) return entry["model"] == device_.identity().model;
        }
        return false;
      },
      std::chrono::seconds(20)))
      << adbClient({"devices", "-l"}) << status().dump();

  const auto shared = post("/api/start-server", {{"token", token}, {"selected", {serial}}});
  ASSERT_EQ(shared["serverRunning"], true) << shared.dump();
  ASSERT_TRUE(eventually([&] { return logged(serial + ": 已上线中继"); })) << status()["logs"].dump(1);
  ASSERT_TRUE(eventually([&] { return countLogged(serial + ": 远程端口 ") == 1; }));
  std::string portLine;
  const auto document = status();
  for (const auto& line : document["logs"]) {
    const auto text = line.get<std::string>();
    if (text.find(serial + ": 远程端口 ") != std::string::npos) portLine = text;
  }
  // The port is whatever follows the last space: a line ending in "远程端口 42003" gives 42003. The
  // relay hands out ports from 42000 to 42009.
  const int remotePort = std::stoi(portLine.substr(portLine.rfind(' ') + 1));

  const auto connected = post("/api/start-client", {{"token", token}, {"port", remotePort}});
  ASSERT_EQ(connected["clientRunning"], true) << connected.dump();
  EXPECT_TRUE(logged("远程端口 " + std::to_string(remotePort) + " 已映射到本机 5038"));

  // With -P the ADB client takes the entry port for an ADB server's, so this listing is answered
  // through the tunnels and not by the local server on 5037.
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

  // The two client runs above made at least one connection each, hence two or more tunnels.
  // Closing lines may arrive after the client has ended, so the opened and closed counts are
  // polled until they agree on both sides.
  EXPECT_TRUE(eventually([&] {
    return countLogged("Varnwick 隧道已连接") >= 2 && countLogged(serial + ": 设备隧道已建立") >= 2 &&
           countLogged("Varnwick 隧道已关闭") == countLogged("Varnwick 隧道已连接") &&
           countLogged(serial + ": 设备隧道已关闭") == countLogged(serial + ": 设备隧道已建立");
  })) << status()["logs"].dump(1);

  // An open tunnel outlives the stop of share mode.
  asio::io_context io;
  tcp::socket tunnel(io);
  tunnel.connect({asio::ip::address_v4::loopback(), entryPort});
  // The order matters: host:transport ties this connection to the device, and only then does a
  // shell request on the same connection go to that device.
  ASSERT_TRUE(adbRequest(tunnel, "host:transport:" + serial));
  ASSERT_TRUE(adbRequest(tunnel, "shell:cat"));
  post("/api/stop-server");
  EXPECT_TRUE(logged("本地设备共享已停止"));
  const std::string ping = "still carried after the stop";
  asio::write(tunnel, asio::buffer(ping));
  std::string echoed(ping.size(), '\0');
  // Reads exactly as many bytes as were sent, since cat returns its input unchanged. The tunnel
  // stays open, so waiting for the end of the stream instead would never finish.
  asio::read(tunnel, asio::buffer(echoed));
  EXPECT_EQ(echoed, ping);
}

TEST_F(WholeRoadTest, AgentLinkComesBackOnlineAfterTheRelayRestarts) {
  const std::string serial = device_.serial();
  ASSERT_TRUE(
      eventually([&] { return !post("/api/refresh-devices")["devices"].empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(post("/api/start-server", {{"token", token}, {"selected", {serial}}})["serverRunning"], true);
  // Waiting for exactly one online line sets the baseline: the second one, awaited after the
  // restart, can then only come from a new registration.
  ASSERT_TRUE(eventually([&] { return countLogged(serial + ": 已上线中继") == 1; }));

  relay_->stop();
  // While the relay is away the link retries every 3 seconds, one failure line per attempt.
  EXPECT_TRUE(eventually([&] { return countLogged(serial + ": 中继连接失败：IO error: ") >= 1; }));
  startRelay();
  // Fifteen seconds leave room for several of the link's attempts, which are 3 seconds apart.
  EXPECT_TRUE(
      eventually([&] { return countLogged(serial + ": 已上线中继") == 2; }, std::chrono::seconds(15)));
  // The relay announces a port again after the restart. Only the number of announcements is
  // checked, so the port itself may differ from the first.
  EXPECT_TRUE(eventually([&] { return countLogged(serial + ": 远程端口 ") == 2; }));
}

// The sharing machine's adb server: the process that listens for it on 5037.
pid_t adbServerPid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline");
    std::string line;
    // The arguments in cmdline are separated by NUL bytes, so this reads the program's name alone
    // and leaves the rest for `all`. Entries of /proc that are no processes have no such file,
    // give an empty name and never reach the stoi below.
    std::getline(file, line, '\0');
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // adb starts its background server with the argument fork-server, which tells it from an adb
    // client that happens to be running.
    if (line.ends_with("adb") && all.find("fork-server") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
  }
  return -1;
}

std::string refusal(share::RefusedRequest kind) { return share::refusalText(kind); }

// Two devices at the sharing machine's adb server, one of them shared: through the road the
// connecting side sees and reaches that one only, and nothing it asks for acts on the server.
class WholeRoadOneOfTwoTest : public WholeRoadTest {
 protected:
  void SetUp() override {
    WholeRoadTest::SetUp();
    const auto attached = other_.attach();
    ASSERT_TRUE(attached) << attached.error().text;
  }

  // Shares `serial` alone and connects to the port the relay gave it.
  void shareAndConnect(const std::string& serial) {
    // Waits until both devices are listed, so that `listed` is 2. With only the shared one
    // attached, the later checks that the other stays hidden would pass without proving anything.
    ASSERT_TRUE(eventually(
        [&] {
          int listed = 0;
          const auto refreshed = post("/api/refresh-devices");
          for (const auto& entry : refreshed["devices"]) {
            const auto listedSerial = entry["serial"].get<std::string>();
            listed += listedSerial == serial || listedSerial == other_.serial() ? 1 : 0;
          }
          return listed == 2;
        },
        std::chrono::seconds(20)))
        << adbClient({"devices", "-l"});
    ASSERT_EQ(post("/api/start-server", {{"token", token}, {"selected", {serial}}})["serverRunning"], true);
    ASSERT_TRUE(eventually([&] { return countLogged(serial + ": 远程端口 ") == 1; }))
        << status()["logs"].dump(1);
    // Stays 0 only if no line matches, which the wait above has ruled out. If there were several
    // matches, the newest line would win.
    int remotePort = 0;
    const auto document = status();
    for (const auto& line : document["logs"]) {
      const auto text = line.get<std::string>();
      if (text.find(serial + ": 远程端口 ") != std::string::npos)
        remotePort = std::stoi(text.substr(text.rfind(' ') + 1));
    }
    ASSERT_EQ(post("/api/start-client", {{"token", token}, {"port", remotePort}})["clientRunning"], true);
  }

  // `adb -P 5038 ARGUMENTS`, its transcript kept for the test log.
  std::string remoteAdb(const std::vector<std::string>& arguments) {
    // The port option goes in front because adb takes its global options before the command.
    std::vector<std::string> all{"-P", std::to_string(entryPort)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto printed = adbClient(all);
    transcript_ << "$ adb";
    for (const auto& argument : all) transcript_ << " " << argument;
    transcript_ << "\n" << printed;
    return printed;
  }

  testing::EmulatedDevice other_{{"other_product", "Other_Model", "other_device"}};
  std::ostringstream transcript_;
};

TEST_F(WholeRoadOneOfTwoTest, TheConnectingSideReachesTheSharedDeviceOnly) {
  const std::string serial = device_.serial();
  const std::string otherSerial = other_.serial();
  ASSERT_NO_FATAL_FAILURE(shareAndConnect(serial));
  // Remembered so that the end of the test can tell whether the same process still serves. A
  // server that was killed and started again would answer just as well but under another pid.
  const pid_t server = adbServerPid();
  ASSERT_GT(server, 0);

  const auto listing = remoteAdb({"devices", "-l"});
  EXPECT_NE(listing.find(serial), std::string::npos) << listing;
  EXPECT_EQ(listing.find(otherSerial), std::string::npos) << listing;

  const auto onTheOther = remoteAdb({"-s", otherSerial, "shell", "echo", "hello"});
  EXPECT_NE(onTheOther.find(refusal(share::RefusedRequest::otherDevice)), std::string::npos) << onTheOther;
  // The shell command would have printed hello, so its absence shows that the command never ran on
  // the other device.
  EXPECT_EQ(onTheOther.find("hello"), std::string::npos) << onTheOther;
  // Without -s the one device is the shared one, though the server holds two.
  EXPECT_EQ(remoteAdb({"shell", "echo", "hello"}), "hello\n");
  EXPECT_EQ(remoteAdb({"-e", "shell", "echo", "hello"}), "hello\n");
  // -t: the transport ids as the sharing machine's server gives them; only the shared device's works.
  const auto local = adbClient({"devices", "-l"});
  const auto idOf = [&](const std::string& of) {
    // The space after the serial keeps a serial that is the beginning of a longer one from
    // matching the wrong line.
    const auto line = local.substr(local.find(of + " "));
    // "transport_id:" is 13 characters long, so `at` is the first digit of the id. The cut ends at
    // the first character that is no digit: "transport_id:7" gives "7".
    const auto at = line.find("transport_id:") + 13;
    return line.substr(at, line.find_first_not_of("0123456789", at) - at);
  };
  EXPECT_EQ(remoteAdb({"-t", idOf(serial), "shell", "echo", "hello"}), "hello\n");
  const auto byOtherId = remoteAdb({"-t", idOf(otherSerial), "shell", "echo", "hello"});
  EXPECT_NE(byOtherId.find(refusal(share::RefusedRequest::otherDevice)), std::string::npos) << byOtherId;

  // track-devices: every update shows the shared device only, its length written anew.
  {
    asio::io_context io;
    tcp::socket tracking(io);
    tracking.connect({asio::ip::address_v4::loopback(), entryPort});
    const timeval limit{10, 0};
    setsockopt(tracking.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // An ADB request starts with its length in four hex digits: 0012 is 18, the length of
    // "host:track-devices".
    asio::write(tracking, asio::buffer(std::string("0012host:track-devices")));
    const auto update = [&] {
      std::string head(4, '\0');
      asio::read(tracking, asio::buffer(head));
      // An update has the same hex length in front, so a head of "001a" means that 26 bytes
      // follow. A length left over from the unfiltered list would make this read too much and wait
      // for bytes that never come.
      std::string text(std::stoul(head, nullptr, 16), '\0');
      asio::read(tracking, asio::buffer(text));
      return text;
    };
    std::string okay(4, '\0');
    asio::read(tracking, asio::buffer(okay));
    EXPECT_EQ(okay, "OKAY");
    EXPECT_EQ(update(), serial + "\tdevice\n");
    // The other device goes and comes back: the server reports it, the tunnel shows none of it.
    ASSERT_TRUE(other_.detach());
    EXPECT_EQ(update(), serial + "\tdevice\n");
    transcript_ << "$ (track-devices while " << otherSerial << " was detached) " << serial << "\tdevice\n";
  }
  // The other device has to be back before the refusals below, since the checks after them expect
  // both devices at the server.
  ASSERT_TRUE(other_.attach());
  ASSERT_TRUE(
      eventually([&] { return adbClient({"devices"}).find(otherSerial + "\tdevice") != std::string::npos; }));

  // Pairs each command with the refusal it must meet. Disconnect and forward appear in two forms
  // each, with and without a target, because both forms must be turned away.
  const std::vector<std::pair<std::vector<std::string>, share::RefusedRequest>> refused{
      {{"connect", "127.0.0.1:9"}, share::RefusedRequest::connect},
      {{"disconnect", otherSerial}, share::RefusedRequest::disconnect},
      {{"disconnect"}, share::RefusedRequest::disconnect},
      {{"-s", serial, "forward", "tcp:0", "tcp:5555"}, share::RefusedRequest::forward},
      {{"forward", "--list"}, share::RefusedRequest::forward},
      {{"-s", serial, "reverse", "tcp:5555", "tcp:5037"}, share::RefusedRequest::reverse},
      {{"kill-server"}, share::RefusedRequest::killServer},
  };
  for (const auto& [arguments, kind] : refused) {
    const auto printed = remoteAdb(arguments);
    // kill-server prints nothing whatever the answer; the sharing side's log names it all the same.
    if (kind != share::RefusedRequest::killServer) {
      EXPECT_NE(printed.find(refusal(kind)), std::string::npos) << printed;
    }
    // At least one line is enough, because the kinds that appear twice in the table log more than
    // one. `kind = kind` copies the structured binding, which a plain [&] may not capture before
    // C++20.
    EXPECT_TRUE(eventually([&, kind = kind] {
      return countLogged(serial + ": 已拒绝远程 ADB 请求：" + std::string(share::refusedRequestName(kind))) >=
             1;
    })) << status()["logs"].dump(1);
  }
  EXPECT_EQ(adbServerPid(), server) << "the sharing machine's adb server was replaced";
  const auto afterwards = adbClient({"devices"});
  EXPECT_NE(afterwards.find(serial + "\tdevice"), std::string::npos) << afterwards;
  EXPECT_NE(afterwards.find(otherSerial + "\tdevice"), std::string::npos) << afterwards;
  // With no forwards the client prints an empty line, so anything longer would be a forward that
  // got through.
  EXPECT_EQ(adbClient({"forward", "--list"}), "\n") << "a forward was opened on the sharing machine";

  // A bulk transfer from the shared device arrives intact.
  constexpr std::uint64_t bulk = 20'000'000;
  const auto pulled = remoteAdb({"shell", "pattern", std::to_string(bulk)});
  // This must be fatal: the loop below indexes `pulled` up to `bulk` and would run past the end of
  // a shorter answer.
  ASSERT_EQ(pulled.size(), bulk);
  // The differing bytes are counted and checked once, so a damaged transfer gives one failure and
  // not up to 20 million.
  std::uint64_t differing = 0;
  for (std::uint64_t i = 0; i < bulk; ++i) differing += pulled[i] != testing::patternByte(i);
  EXPECT_EQ(differing, 0u);
  // Cuts the transcript at its last command, the bulk transfer, to keep its 20 MB out of the test
  // log.
  std::cout << transcript_.str().substr(0, transcript_.str().rfind("$ adb"));
}

}  // namespace
}  // namespace varnwick
