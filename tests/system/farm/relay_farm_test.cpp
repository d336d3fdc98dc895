// Three relays behind HAProxy on loopback, with the proxy's configuration file as operators
// get it. The program shares an emulated device under one token and reaches it with adb through
// the proxy; test peers play other teams. One relay dies: its devices come back on another
// relay, which never saw them, with the same remote port, so a client that kept the old port
// reaches the same device; the teams on the other relays go on untouched, and no log of proxy
// or relays holds a token. Behind the proxy the relays limit each real client address.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "tests/relay-server/relay_peer.hpp"
#include "tests/support/adb_client.hpp"
#include "tests/system/faults/fault_rig.hpp"

namespace varnwick::faults {
namespace {

using testing::adbClient;
using testing::eventually;
using testing::Incoming;
using testing::ProgramProcess;
using testing::RelayAddress;
using testing::RelayPeer;

constexpr int relayCount = 3;
// Teams played by test peers; the program's team uses the rig's token.
const std::vector<std::string> teamTokens{"farm-team-one-secret",   "farm-team-two-secret",
                                          "farm-team-three-secret", "farm-team-four-secret",
                                          "farm-team-five-secret",  "farm-team-six-secret"};

std::string encoded(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      result += static_cast<char>(c);
    } else {
      result += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return result;
}

class RelayFarmTest : public FaultRig {
 protected:
  void SetUp() override {
    FaultRig::SetUp();
    if (HasFatalFailure()) return;
    {
      std::ofstream tokens(pki_.folder() / "tokens");
      tokens << token << "\n";
      for (const auto& team : teamTokens) tokens << team << "\n";
    }
    std::map<std::string, std::optional<std::string>> environment{
        {"VARNWICK_PROXY_BIND", "127.0.0.1:" + std::to_string(builtRelayPort())},
        {"VARNWICK_PROXY_CERT", proxyCertificate().string()}};
    for (int index = 0; index < relayCount; ++index) {
      // As operators run them: the same default range on every relay, a state of each its own.
      const auto state = pki_.folder() / ("state-" + std::to_string(index + 1));
      relays_.push_back(std::make_unique<ProgramProcess>(
          VARNWICK_RELAY_PROGRAM,
          std::vector<std::string>{"--plain", "--listen", "127.0.0.1:0", "--tokens",
                                   (pki_.folder() / "tokens").string(), "--state", state.string(),
                                   "--threads", "1", "--proxy-from", "127.0.0.1/32", "--max-per-address",
                                   std::to_string(maxPerAddress_)}));
      std::smatch listening;
      std::string log;
      ASSERT_TRUE(eventually([&] {
        log = relays_.back()->standardError();
        return std::regex_search(log, listening,
                                 std::regex(R"(event=relay-started listen=(127\.0\.0\.1:\d+))"));
      })) << log;
      environment["VARNWICK_RELAY_" + std::to_string(index + 1)] = listening[1].str();
    }
    proxy_ = std::make_unique<ProgramProcess>(
        VARNWICK_HAPROXY, std::vector<std::string>{"-db", "-f", VARNWICK_PROXY_CONFIG}, environment);
    ASSERT_TRUE(testing::waitForPort(builtRelayPort())) << proxy_->standardError();
  }

  void TearDown() override {
    FaultRig::TearDown();
    proxy_.reset();
    relays_.clear();
  }

  // HAProxy takes the certificate and its key in one file.
  std::filesystem::path proxyCertificate() {
    auto file = pki_.folder() / "proxy.pem";
    std::ofstream(file) << certificate_.certificatePem << certificate_.keyPem;
    return file;
  }

  // The relay other than `except` whose log shows the device online; -1 when none does (yet).
  int relayShowing(const std::string& deviceId, int except) {
    for (int index = 0; index < relayCount; ++index) {
      if (index == except) continue;
      const std::string log = relays_[index]->standardError();
      for (std::size_t at = log.find("event=agent-online"); at != std::string::npos;
           at = log.find("event=agent-online", at + 1)) {
        const auto end = log.find('\n', at);
        if (log.substr(at, end - at).find(" deviceId=" + deviceId + " ") != std::string::npos) return index;
      }
    }
    return -1;
  }
  // The relay that holds the device, once its log says so; -1 when none does within the wait.
  int relayOf(const std::string& deviceId, int except = -1) {
    int relay = -1;
    eventually([&] { return (relay = relayShowing(deviceId, except)) >= 0; });
    return relay;
  }

  // A team of test peers: one registered device and one open tunnel to it, through the proxy.
  struct Team {
    std::string token;
    std::string deviceId;
    std::string address;  // the loopback address its peers connect from
    int relay = -1;
    std::uint16_t port = 0;
    std::unique_ptr<RelayPeer> agent, client, device;
  };
  void registerTeam(Team& team, int except = -1) {
    const RelayAddress proxy{builtRelayPort(), pki_.caFile(), team.address};
    team.agent = std::make_unique<RelayPeer>(io_, proxy);
    ASSERT_EQ(team.agent->open("/?role=agent&deviceId=" + team.deviceId + "&token=" + encoded(team.token)),
              101u);
    team.agent->sendText(R"({"deviceId":")" + team.deviceId + R"(","model":"Peer","type":"register"})");
    const auto ack = team.agent->receive();
    ASSERT_TRUE(ack && ack->kind == Incoming::Kind::text);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(ack->data, port, std::regex(R"("remotePort":(\d+))"))) << ack->data;
    team.port = static_cast<std::uint16_t>(std::stoi(port[1]));
    team.relay = relayOf(team.deviceId, except);
  }
  void openTunnel(Team& team) {
    const RelayAddress proxy{builtRelayPort(), pki_.caFile(), team.address};
    team.client = std::make_unique<RelayPeer>(io_, proxy);
    ASSERT_EQ(team.client->open("/?role=adb-client&port=" + std::to_string(team.port) +
                                "&token=" + encoded(team.token)),
              101u);
    const auto open = team.agent->receive();
    ASSERT_TRUE(open && open->kind == Incoming::Kind::text) << team.token;
    std::smatch connId;
    ASSERT_TRUE(std::regex_search(open->data, connId, std::regex(R"re("connId":"([0-9a-f]+)")re")))
        << open->data;
    team.device = std::make_unique<RelayPeer>(io_, proxy);
    ASSERT_EQ(team.device->open("/?role=adb-agent&deviceId=" + team.deviceId + "&connId=" + connId[1].str() +
                                "&token=" + encoded(team.token)),
              101u);
  }
  static bool carriesBothWays(Team& team, const std::string& text) {
    team.client->sendBinary(text);
    const auto down = team.device->receive();
    team.device->sendBinary(text + " back");
    const auto up = team.client->receive();
    return down && down->data == text && up && up->data == text + " back";
  }

  // The relays' limit of open connections per client address.
  int maxPerAddress_ = 64;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<ProgramProcess>> relays_;
  std::unique_ptr<ProgramProcess> proxy_;
};

TEST_F(RelayFarmTest, TeamsSpreadOverRelaysAndADeadRelaysDevicesComeBackElsewhereOnTheirOldPorts) {
  startProgram();
  const int firstPort = shareDevices();
  ASSERT_NE(firstPort, 0) << describe();
  const int programRelay = relayOf(serial());
  ASSERT_GE(programRelay, 0);

  std::vector<Team> teams(teamTokens.size());
  std::set<int> used{programRelay};
  for (std::size_t index = 0; index < teams.size(); ++index) {
    teams[index].token = teamTokens[index];
    teams[index].deviceId = "peer-device-" + std::to_string(index);
    teams[index].address = "127.0.0." + std::to_string(20 + index);
    registerTeam(teams[index]);
    ASSERT_FALSE(HasFatalFailure());
    openTunnel(teams[index]);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(carriesBothWays(teams[index], "hello " + teams[index].deviceId));
    // All three connections of a team met in the relay that holds its device, which names the
    // team's own address (from the proxy's PROXY header), not the proxy's.
    EXPECT_EQ(relayOf(teams[index].deviceId), teams[index].relay);
    const std::string relayLog = relays_[teams[index].relay]->standardError();
    EXPECT_NE(relayLog.find("event=agent-online peer=" + teams[index].address + ":"), std::string::npos)
        << relayLog;
    EXPECT_NE(relayLog.find("event=tunnel-requested peer=" + teams[index].address + ":"), std::string::npos)
        << relayLog;
    used.insert(teams[index].relay);
  }
  std::cout << "program's team on relay " << programRelay + 1 << "; peer teams on relays";
  for (const auto& team : teams) std::cout << ' ' << team.relay + 1;
  std::cout << '\n';
  // The hash is fixed by the tokens and the server ids, so where the teams land is too.
  ASSERT_GE(used.size(), 2u) << "all teams on one relay";
  std::vector<Team*> survivors;
  for (auto& team : teams) {
    if (team.relay != programRelay) survivors.push_back(&team);
  }
  ASSERT_FALSE(survivors.empty()) << "no team on another relay than the program's";

  // A token reaches only its own devices, whichever relay serves it.
  RelayPeer stranger(io_, RelayAddress{builtRelayPort(), pki_.caFile()});
  EXPECT_EQ(stranger.open("/?role=adb-client&port=" + std::to_string(teams[0].port) +
                          "&token=" + encoded(teams[1].token)),
            404u);

  startConnect(firstPort);
  const std::string listing = adbClient({"-P", std::to_string(entryPort), "devices", "-l"});
  EXPECT_NE(listing.find(serial()), std::string::npos) << listing;

  // The program's relay dies without a word.
  ::kill(relays_[programRelay]->pid(), SIGKILL);
  ASSERT_TRUE(relays_[programRelay]->waitForExit(std::chrono::seconds(10)).has_value());
  const auto killedAt = std::chrono::steady_clock::now();

  // Its device registers again through the proxy, on another relay that never saw it, and gets
  // the same remote port there.
  ASSERT_TRUE(
      eventually([&] { return countLogged(serial() + ": 远程端口 ") >= 2; }, std::chrono::seconds(30)))
      << describe();
  const int secondPort = newestRemotePort();
  const auto back = std::chrono::steady_clock::now() - killedAt;
  const int secondRelay = relayOf(serial(), programRelay);
  ASSERT_GE(secondRelay, 0) << "the device is on no other relay";
  EXPECT_EQ(secondPort, firstPort) << "the failover gave the device another port";
  std::cout << "device back on relay " << secondRelay + 1 << " port " << secondPort << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms\n";

  // The client still names the old port, and reaches the same device.
  EXPECT_EQ(adbClient({"-P", std::to_string(entryPort), "-s", serial(), "shell", "echo", "hello"}),
            "hello\n");

  // The teams on the other relays were not touched: their tunnels carry on.
  for (Team* team : survivors) EXPECT_TRUE(carriesBothWays(*team, "still there")) << team->deviceId;
  // The dead relay's teams lost their tunnels; they register again through the proxy.
  for (auto& team : teams) {
    if (team.relay != programRelay) continue;
    const auto end = team.client->receive();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, Incoming::Kind::ended);
    const auto oldPort = team.port;
    registerTeam(team, programRelay);
    EXPECT_NE(team.relay, -1);
    EXPECT_EQ(team.port, oldPort) << team.deviceId;
    openTunnel(team);
    EXPECT_TRUE(carriesBothWays(team, "the same device")) << team.deviceId;
  }

  // No token in any log: the proxy's or a relay's.
  post("/api/stop-server");
  post("/api/stop-client");
  proxy_->stop();
  std::vector<std::string> logs{proxy_->standardError()};
  for (auto& relay : relays_) {
    if (relay->running()) relay->stop();
    logs.push_back(relay->standardError());
  }
  // The proxy logged sessions at all, or the check below would prove nothing.
  EXPECT_NE(logs[0].find("varnwick~ relays/relay"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(" GET /"), std::string::npos) << logs[0];
  for (const auto& log : logs) {
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    for (const auto& team : teamTokens) EXPECT_EQ(log.find(team), std::string::npos) << log;
    EXPECT_EQ(log.find("token="), log.find("token=#")) << "a token logged by text:\n" << log;
  }
}

class RelayFarmLimitTest : public RelayFarmTest {
 protected:
  RelayFarmLimitTest() { maxPerAddress_ = 2; }

  // Opens an agent link of the first peer team from `address`; the upgrade's HTTP status.
  unsigned openAgentFrom(const std::string& address, std::vector<std::unique_ptr<RelayPeer>>& into) {
    const std::string deviceId = "limited-device-" + std::to_string(opened_++);
    auto peer = std::make_unique<RelayPeer>(io_, RelayAddress{builtRelayPort(), pki_.caFile(), address});
    const unsigned status =
        peer->open("/?role=agent&deviceId=" + deviceId + "&token=" + encoded(teamTokens[0]));
    if (status == 101) {
      peer->sendText(R"({"deviceId":")" + deviceId + R"(","model":"Peer","type":"register"})");
      const auto ack = peer->receive();
      if (!ack || ack->kind != Incoming::Kind::text) return 0;
      into.push_back(std::move(peer));
    }
    return status;
  }
  std::string relayLogs() {
    std::string logs;
    for (auto& relay : relays_) logs += relay->standardError();
    return logs;
  }

  int opened_ = 0;
};

// Every connection reaches the relays from the proxy's address; the PROXY header names the real
// client, so each client behind the proxy has a limit of its own and the log names it.
TEST_F(RelayFarmLimitTest, EachClientBehindTheProxyHasItsOwnConnectionLimit) {
  const std::string first = "127.0.0.30";
  const std::string second = "127.0.0.31";
  std::vector<std::unique_ptr<RelayPeer>> firstLinks, secondLinks;
  for (int n = 0; n < maxPerAddress_; ++n) ASSERT_EQ(openAgentFrom(first, firstLinks), 101u) << n;
  EXPECT_NE(openAgentFrom(first, firstLinks), 101u) << "a client above its limit was admitted";
  // Another client of the same team, through the same proxy to the same relay, is not held back.
  for (int n = 0; n < maxPerAddress_; ++n) ASSERT_EQ(openAgentFrom(second, secondLinks), 101u) << n;
  EXPECT_NE(openAgentFrom(second, secondLinks), 101u);

  std::string logs;
  ASSERT_TRUE(eventually([&] {
    logs = relayLogs();
    return logs.find("event=connection-refused address=" + second + " reason=\"connection limit\"") !=
           std::string::npos;
  })) << logs;
  EXPECT_NE(logs.find("event=connection-refused address=" + first + " reason=\"connection limit\""),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("event=connection-refused address=127.0.0.1 "), std::string::npos) << logs;

  // Below its limit again, the client is admitted again.
  firstLinks.front()->sendClose();
  firstLinks.erase(firstLinks.begin());
  ASSERT_TRUE(eventually([&] { return openAgentFrom(first, firstLinks) == 101u; })) << relayLogs();
  EXPECT_EQ(firstLinks.size(), static_cast<std::size_t>(maxPerAddress_));
}

}  // namespace
}  // namespace varnwick::faults
