// A remote port names one device: the same one after a restart, whatever order the devices
// come back in, on another relay that never saw them, and after a collision inside a token.
// The memory behind it survives damage without stopping the relay.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "relay-server/shared/port_assignments.hpp"
#include "tests/relay-server/relay_fixture.hpp"

namespace varnwick::testing {
namespace {

using namespace relay_server;
using Kind = Incoming::Kind;

const std::string teamToken = "ports-team-secret-0123456789";
const std::string otherToken = "ports-other-team-secret-9876";

// The relay program with a tokens file and a state directory of its own.
class RelayPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_ = pki_.folder() / "tokens";
    std::ofstream(tokens_) << teamToken << " name=team\n" << otherToken << "\n";
  }

  std::filesystem::path stateDir(const std::string& name) const { return pki_.folder() / name; }

  std::unique_ptr<RunningRelay> start(const std::filesystem::path& state,
                                      std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--plain", "--listen",     "127.0.0.1:0", "--tokens", tokens_.string(),
                                       "--state", state.string(), "--threads",   "2"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<RunningRelay>(arguments);
  }

  struct Agent {
    std::string deviceId;
    std::unique_ptr<RelayPeer> peer;
    std::uint16_t port = 0;
  };
  Agent registerDevice(const RunningRelay& relay, const std::string& deviceId,
                       const std::string& token = teamToken) {
    Agent agent{deviceId, std::make_unique<RelayPeer>(io_, RelayAddress{relay.port, std::nullopt})};
    EXPECT_EQ(agent.peer->open(agentTarget(token, deviceId)), 101u);
    agent.peer->sendText(R"({"deviceId":")" + deviceId + R"(","model":"Pixel","type":"register"})");
    const auto ack = agent.peer->receive();
    if (ack && ack->kind == Kind::text) agent.port = ackedPort(ack->data);
    return agent;
  }
  // The ports of the devices, registered in the order given.
  std::map<std::string, std::uint16_t> registerAll(const RunningRelay& relay,
                                                   const std::vector<std::string>& devices,
                                                   std::vector<Agent>& agents) {
    std::map<std::string, std::uint16_t> ports;
    for (const auto& deviceId : devices) {
      agents.push_back(registerDevice(relay, deviceId));
      ports[deviceId] = agents.back().port;
    }
    return ports;
  }
  // A client of `port` makes the relay ask exactly this agent for a tunnel.
  void expectReaches(const RunningRelay& relay, std::uint16_t port, Agent& agent) {
    RelayPeer client(io_, RelayAddress{relay.port, std::nullopt});
    ASSERT_EQ(client.open(clientTarget(teamToken, port)), 101u);
    const auto request = agent.peer->receive();
    ASSERT_TRUE(request && request->kind == Kind::text)
        << "port " << port << " did not reach " << agent.deviceId;
    EXPECT_NE(request->data.find("tunnel-open"), std::string::npos) << request->data;
  }
  // How many devices the saved state holds, once the relay wrote it.
  static std::size_t savedDevices(const std::filesystem::path& state) {
    std::ifstream in(state / "ports.json");
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    if (!saved.is_object()) return 0;
    std::size_t count = 0;
    for (const auto& token : saved["tokens"]) count += token["devices"].size();
    return count;
  }
  static std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  TestPki pki_;
  std::filesystem::path tokens_;
  boost::asio::io_context io_;
};

TEST_F(RelayPortsTest, PortsStayWithTheirDevicesAcrossRestartsArrivalOrderAndRelays) {
  const std::vector<std::string> devices{"R58M123ABC", "emulator-5554", "HT7A1B2C3D4"};
  const std::vector<std::string> reversed(devices.rbegin(), devices.rend());
  std::map<std::string, std::uint16_t> first;
  {
    auto relay = start(stateDir("relay-1"));
    std::vector<Agent> agents;
    first = registerAll(*relay, devices, agents);
    const std::set<std::uint16_t> distinct{first[devices[0]], first[devices[1]], first[devices[2]]};
    ASSERT_EQ(distinct.size(), 3u);
    for (const auto port : distinct)
      EXPECT_TRUE(PortRange{}.contains(port)) << port << " outside the default range";
    relay->signal(SIGTERM);  // an upgrade's restart
    ASSERT_TRUE(relay->process->waitForExit(std::chrono::seconds(10)).has_value());
  }
  {
    auto relay = start(stateDir("relay-1"));
    std::vector<Agent> agents;
    EXPECT_EQ(registerAll(*relay, reversed, agents), first) << "a restart moved a device";
    // The port leads to its own device: the first agent registered is the last device.
    expectReaches(*relay, first[devices[2]], agents[0]);
    expectReaches(*relay, first[devices[0]], agents[2]);
  }
  {
    // Another relay of the farm, which never saw these devices.
    auto relay = start(stateDir("relay-2"));
    std::vector<Agent> agents;
    EXPECT_EQ(registerAll(*relay, reversed, agents), first) << "another relay gave another port";
    expectReaches(*relay, first[devices[1]], agents[1]);
  }
}

TEST_F(RelayPortsTest, ACollisionKeepsItsEarlierHolderAfterACrashAndAnotherTokensDeviceIsApart) {
  const PortRange narrow{42000, 42009};
  const std::uint16_t shared = 42004;
  const auto earlier = deviceWithHome(teamToken, shared, narrow, "earlier-");
  const auto later = deviceWithHome(teamToken, shared, narrow, "later-");
  const auto state = stateDir("state");
  std::uint16_t laterPort = 0;
  {
    auto relay = start(state, {"--ports", "42000-42009"});
    auto first = registerDevice(*relay, earlier);
    auto second = registerDevice(*relay, later);
    EXPECT_EQ(first.port, shared);
    laterPort = second.port;
    EXPECT_NE(laterPort, shared);
    EXPECT_TRUE(narrow.contains(laterPort));
    // Another token's device with the same home takes it in its own port space.
    auto foreign = registerDevice(*relay, deviceWithHome(otherToken, shared, narrow, "foreign-"), otherToken);
    EXPECT_EQ(foreign.port, shared);
    ASSERT_TRUE(eventually([&] { return savedDevices(state) == 3; })) << relay->log();
    relay->signal(SIGKILL);  // a crash: only what was saved counts
    ASSERT_TRUE(relay->process->waitForExit(std::chrono::seconds(10)).has_value());
  }
  auto relay = start(state, {"--ports", "42000-42009"});
  EXPECT_TRUE(relay->logged("event=state-loaded")) << relay->log();
  // The later device comes back first, and still does not take the earlier holder's port.
  auto second = registerDevice(*relay, later);
  auto first = registerDevice(*relay, earlier);
  EXPECT_EQ(second.port, laterPort);
  EXPECT_EQ(first.port, shared);
  expectReaches(*relay, shared, first);
  const auto log = relay->log();
  EXPECT_EQ(log.find(teamToken), std::string::npos) << log;
  std::ifstream in(state / "ports.json");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& secret : {teamToken, otherToken, earlier, later})
    EXPECT_EQ(saved.find(secret), std::string::npos) << "the state file holds " << secret << " in the clear";
}

// The operator copies one relay's state file to another's peers/ folder and reloads it: when the
// devices fail over, their collision has the same winner there, whichever comes back first.
TEST_F(RelayPortsTest, ARelayThatLearntAnothersStateGivesACollisionTheSameWinner) {
  const PortRange narrow{42000, 42009};
  const std::uint16_t shared = 42007;
  const auto earlier = deviceWithHome(teamToken, shared, narrow, "earlier-");
  const auto later = deviceWithHome(teamToken, shared, narrow, "later-");
  std::uint16_t laterPort = 0;
  auto first = start(stateDir("relay-1"), {"--ports", "42000-42009"});
  {
    auto a = registerDevice(*first, earlier);
    auto b = registerDevice(*first, later);
    ASSERT_EQ(a.port, shared);
    laterPort = b.port;
    ASSERT_TRUE(eventually([&] { return savedDevices(stateDir("relay-1")) == 2; })) << first->log();
  }
  auto second = start(stateDir("relay-2"), {"--ports", "42000-42009"});
  std::filesystem::create_directories(stateDir("relay-2") / "peers");
  std::filesystem::copy_file(stateDir("relay-1") / "ports.json",
                             stateDir("relay-2") / "peers" / "relay-1.json");
  std::ofstream(stateDir("relay-2") / "peers" / "broken.json") << "{";
  second->signal(SIGHUP);
  ASSERT_TRUE(second->logged("event=state-learnt")) << second->log();
  EXPECT_NE(second->log().find("devices=2"), std::string::npos) << second->log();
  EXPECT_EQ(occurrences(second->log(), "event=state-peer-unusable"), 1u) << second->log();

  first->signal(SIGKILL);  // the failover: the later device happens to come back first
  auto b = registerDevice(*second, later);
  auto a = registerDevice(*second, earlier);
  EXPECT_EQ(b.port, laterPort);
  EXPECT_EQ(a.port, shared);
  expectReaches(*second, shared, a);
}

struct DamageCase {
  const char* name;
  // Damages the state directory before the relay starts.
  std::function<void(const std::filesystem::path& state)> damage;
  const char* line;  // the one line the relay logs about it
};

class RelayDamagedStateTest : public RelayPortsTest, public ::testing::WithParamInterface<DamageCase> {};

void PrintTo(const DamageCase& value, std::ostream* out) { *out << value.name; }

TEST_P(RelayDamagedStateTest, KeepsServingAndSaysSoInOneLine) {
  const auto state = stateDir("state");
  std::filesystem::create_directories(state);
  GetParam().damage(state);
  auto relay = start(state);
  std::vector<Agent> agents;
  for (const auto* deviceId : {"damaged-a", "damaged-b", "damaged-c"}) {
    agents.push_back(registerDevice(*relay, deviceId));
    EXPECT_EQ(agents.back().port, homePort(teamToken, deviceId, PortRange{})) << deviceId;
  }
  expectReaches(*relay, agents[1].port, agents[1]);
  ASSERT_TRUE(relay->logged(GetParam().line)) << relay->log();
  // Saves go on being tried after the devices came; the damage is still told once only.
  agents.clear();
  ASSERT_TRUE(eventually([&] { return occurrences(relay->log(), "event=agent-offline") == 3; }))
      << relay->log();
  const auto log = relay->log();
  EXPECT_EQ(occurrences(log, GetParam().line), 1u) << log;
  EXPECT_EQ(occurrences(log, "event=state-"), 1u) << log;
  EXPECT_EQ(log.find(teamToken), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, RelayDamagedStateTest,
    ::testing::Values(
        DamageCase{"CorruptFile",
                   [](const std::filesystem::path& state) {
                     std::ofstream(state / "ports.json")
                         << R"({"format":"varnwick-relay ports 1","tokens":[{"tok)";
                   },
                   "event=state-unusable"},
        DamageCase{"WrongShape",
                   [](const std::filesystem::path& state) {
                     std::ofstream(state / "ports.json")
                         << R"({"format":"varnwick-relay ports 1","tokens":[{"token":"zz","devices":7}]})";
                   },
                   "event=state-unusable"},
        // The state of a relay with other tokens: nothing of it is this token set's.
        DamageCase{"AnotherTokenSet",
                   [](const std::filesystem::path& state) {
                     const auto stranger = deriveTokenKeysOf("a-token-of-another-farm-entirely").identity;
                     std::ofstream(state / "ports.json")
                         << nlohmann::json{{"format", "varnwick-relay ports 1"},
                                           {"tokens",
                                            {{{"token", stranger},
                                              {"devices",
                                               {{{"device", std::string(32, 'a')},
                                                 {"port", homePort(teamToken, "damaged-a", PortRange{})},
                                                 {"seen", std::time(nullptr)}}}}}}}}
                                .dump();
                   },
                   "event=state-foreign"},
        // Where the new file would be written lies a directory: every save fails, as on a full
        // disk, and nothing else on the machine is touched.
        DamageCase{"SaveFails",
                   [](const std::filesystem::path& state) {
                     std::filesystem::create_directories(state / "ports.json.new" / "in-the-way");
                   },
                   "event=state-save-failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reload that removes a token ends its devices' connections but not their memory: when the
// token comes back, a device that had lost a collision gets its port back, not the home port.
TEST(RelayReloadPorts, ARemovedTokenKeepsItsDevicesPortsUntilItComesBack) {
  RelayFixture relay;
  const std::uint16_t shared = 40005;
  const auto earlier = deviceWithHome(alphaToken, shared, fixturePorts, "earlier-");
  const auto later = deviceWithHome(alphaToken, shared, fixturePorts, "later-");
  std::uint16_t laterPort = 0;
  {
    auto first = relay.registerDevice(alphaToken, earlier);
    auto second = relay.registerDevice(alphaToken, later);
    ASSERT_EQ(first.port, shared);
    laterPort = second.port;
    relay.server().replaceTokens(TokenList({{2, betaToken}}));
    const auto end = second.peer->receive();
    EXPECT_TRUE(end && end->kind == Kind::ended) << "the removed token's agent goes on";
  }
  relay.connect(agentTarget(alphaToken, later), 401);
  relay.server().replaceTokens(RelayFixture::tokens({}));
  auto second = relay.registerDevice(alphaToken, later);
  EXPECT_EQ(second.port, laterPort);
  EXPECT_EQ(relay.registerDevice(alphaToken, earlier).port, shared);
}

// The default range against its promise: two of 50 devices of a team share a home port in
// under 5 % of teams.
TEST(PortAssignments, TheDefaultRangeRarelyGivesTwoDevicesOfATeamOneHomePort) {
  constexpr int teams = 400;
  int colliding = 0;
  for (int team = 0; team < teams; ++team) {
    const auto keys = deriveTokenKeysOf("team-token-" + std::to_string(team) + "-0123456789abcdef");
    std::set<std::uint16_t> homes;
    for (int device = 0; device < 50; ++device)
      homes.insert(candidatePort(keys, "device-" + std::to_string(device), 0, PortRange{}));
    if (homes.size() < 50) ++colliding;
  }
  EXPECT_LT(colliding, teams * 5 / 100) << colliding << " of " << teams << " teams";
}

// The memory itself, with the clock in the test's hand.
TEST(PortAssignments, ForgetsDevicesUnseenForThirtyDaysAndStaysWithinItsCapacity) {
  const PortRange range{40000, 40009};
  const auto keys = deriveTokenKeysOf(teamToken);
  const auto earlier = deviceWithHome(teamToken, 40003, range, "earlier-");
  const auto later = deviceWithHome(teamToken, 40003, range, "later-");
  const auto start = PortAssignments::Clock::now();
  PortAssignments memory(range);
  ASSERT_EQ(memory.online(keys, earlier, start)->port, 40003);
  memory.offline(keys, earlier, start);
  // Remembered: the later device does not take the port of the offline earlier one.
  EXPECT_NE(memory.online(keys, later, start + std::chrono::hours(24))->port, 40003);
  memory.offline(keys, later, start + std::chrono::hours(24));

  // Saved and restored 29 days on, both are still known; at 31 days only the later one.
  const auto saved = memory.save(start + std::chrono::hours(24));
  PortAssignments restored(range);
  restored.restore(saved, start + std::chrono::hours(24 * 29));
  EXPECT_EQ(restored.remembered(), 2u);
  restored.prune(start + std::chrono::hours(24 * 31));
  EXPECT_EQ(restored.remembered(), 1u);
  // The earlier device is forgotten; the later keeps its fallback, so the home port is free.
  const auto back = restored.online(keys, earlier, start + std::chrono::hours(24 * 31));
  EXPECT_EQ(back->port, 40003);
  EXPECT_TRUE(back->fresh);

  // Learning from another relay that saw a device lately keeps it here as long as there.
  PortAssignments here(range);
  PortAssignments there(range);
  ASSERT_TRUE(here.online(keys, later, start).has_value());
  here.offline(keys, later, start);
  const auto port = there.online(keys, later, start)->port;
  there.offline(keys, later, start + std::chrono::hours(24 * 20));
  EXPECT_EQ(here.learn(there.save(start + std::chrono::hours(24 * 20)), start + std::chrono::hours(24 * 20)),
            0u);
  here.prune(start + std::chrono::hours(24 * 31));
  ASSERT_EQ(here.remembered(), 1u);
  EXPECT_EQ(here.online(keys, later, start + std::chrono::hours(24 * 31))->port, port);

  // A device online never ages out, and a full memory forgets the longest unseen first.
  PortAssignments small(PortRange{10000, 59999}, 20);
  for (int device = 0; device < 40; ++device) {
    const auto id = "device-" + std::to_string(device);
    ASSERT_TRUE(small.online(keys, id, start + std::chrono::seconds(device)).has_value());
    if (device > 0) small.offline(keys, id, start + std::chrono::seconds(device));
  }
  EXPECT_LE(small.remembered(), 20u);
  EXPECT_FALSE(small.online(keys, "device-0", start + std::chrono::hours(24 * 90))->fresh);
  EXPECT_FALSE(small.online(keys, "device-39", start + std::chrono::seconds(50))->fresh);
  EXPECT_TRUE(small.online(keys, "device-1", start + std::chrono::seconds(50))->fresh);
}

}  // namespace
}  // namespace varnwick::testing
