// Every refusal the relay program has, provoked on loopback the way a client or a proxy would
// meet it: the status and text it answers, and the label it counts the refusal under.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "relay-server/protocol/refusal.hpp"
#include "tests/relay-server/raw_relay_client.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

using relay_server::Refusal;

const std::string openToken = "refusal-walk-open-token-0001";  // the waiting and the open tunnel
const std::string zeroToken = "refusal-walk-zero-token-0001";  // no device, no tunnel allowed
const std::string fullToken = "refusal-walk-full-token-0001";  // its connections held
const std::string sideToken = "refusal-walk-side-token-0001";  // the lookups that find nothing
const std::string proxyAddress = "127.0.0.2";

std::string upgrade(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraHeaders + "\r\n";
}

double sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

// The relay program with every limit a refusal needs set low, and the peers of the walk.
class RefusalWalk {
 public:
  RefusalWalk() {
    std::ofstream(pki_.folder() / "tokens") << openToken << "\n"
                                            << zeroToken << " max-devices=0 max-tunnels=0\n"
                                            << fullToken << "\n"
                                            << sideToken << "\n";
    relay_ = std::make_unique<RunningRelay>(std::vector<std::string>{"--plain",
                                                                     "--listen",
                                                                     "127.0.0.1:0",
                                                                     "--admin",
                                                                     "127.0.0.1:0",
                                                                     "--tokens",
                                                                     (pki_.folder() / "tokens").string(),
                                                                     "--threads",
                                                                     "2",
                                                                     "--proxy-from",
                                                                     proxyAddress + "/32",
                                                                     "--max-per-address",
                                                                     "2",
                                                                     "--max-per-token",
                                                                     "3",
                                                                     "--max-pending-per-token",
                                                                     "1",
                                                                     "--max-wrong-tokens",
                                                                     "2",
                                                                     "--handshake-timeout",
                                                                     "30"});
  }

  // The kept peers run on io_, which would otherwise go before them.
  ~RefusalWalk() { kept.clear(); }
  RefusalWalk(const RefusalWalk&) = delete;
  RefusalWalk& operator=(const RefusalWalk&) = delete;

  // A loopback address no earlier connection of the walk came from.
  std::string freshAddress() { return "127.0.1." + std::to_string(++addresses_); }

  // What the relay answers `request` sent from `from`: the whole answer, or "" when it closes
  // the connection without one.
  std::string answer(const std::string& request, const std::string& from) {
    RawRelayClient client(from, relay_->port);
    // A connection refused before any HTTP may be closed before all of it is sent.
    if (!client.trySend(request)) return "";
    return client.answer() + client.rest();
  }
  std::string answer(const std::string& request) { return answer(request, freshAddress()); }

  // A connection upgraded as an agent of `token` that never registers: it holds its places.
  std::unique_ptr<RawRelayClient> heldAgent(const std::string& token, const std::string& deviceId,
                                            const std::string& from) {
    auto client = std::make_unique<RawRelayClient>(from, relay_->port);
    client->send(upgrade(agentTarget(token, deviceId)));
    EXPECT_TRUE(client->answer().starts_with("HTTP/1.1 101"));
    return client;
  }

  std::unique_ptr<RelayPeer> peer() {
    return std::make_unique<RelayPeer>(io_, RelayAddress{relay_->port, std::nullopt, freshAddress()});
  }

  double counted(std::string_view label) {
    const auto scrape = httpGet(relay_->adminPort, "/metrics");
    return sample(scrape.body, "varnwick_relay_refusals_total{reason=\"" + std::string(label) + "\"}");
  }

  RunningRelay& relay() { return *relay_; }

  // The connections of the tunnel the drain must leave open, so that the relay stays up.
  std::vector<std::unique_ptr<RelayPeer>> kept;

 private:
  TestPki pki_;
  std::unique_ptr<RunningRelay> relay_;
  boost::asio::io_context io_;
  int addresses_ = 0;
};

// How each refusal is brought about; gives what the relay answered the refused connection.
using Provoke = std::function<std::string(RefusalWalk&)>;

std::map<Refusal, Provoke> provocations() {
  const auto bare = [](const std::string& request) {
    return [request](RefusalWalk& walk) { return walk.answer(request); };
  };
  const auto target = [](const std::string& path) {
    return [path](RefusalWalk& walk) { return walk.answer(upgrade(path)); };
  };
  const std::string head = "GET /?role=agent&deviceId=d&token=" + sideToken +
                           " HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  return {
      {Refusal::connectionLimit,
       [](RefusalWalk& walk) {
         const auto from = walk.freshAddress();
         const auto first = walk.heldAgent(sideToken, "held-one", from);
         const auto second = walk.heldAgent(sideToken, "held-two", from);
         return walk.answer(upgrade(agentTarget(sideToken, "third")), from);
       }},
      {Refusal::proxyHeaderNotAllowed, bare("PROXY TCP4 203.0.113.1 127.0.0.1 80 443\r\n" + upgrade("/"))},
      {Refusal::proxyHeaderMissing,
       [](RefusalWalk& walk) { return walk.answer(upgrade(agentTarget(sideToken, "d")), proxyAddress); }},
      {Refusal::headerTooLarge, bare(head + "X-Big: " + std::string(100'000, 'a') + "\r\n\r\n")},
      {Refusal::targetTooLong, target("/?role=agent&pad=" + std::string(64 * 1024, 'p'))},
      {Refusal::bodyGiven, bare(head + "Content-Length: 5\r\n\r\nhello")},
      {Refusal::malformedRequest, bare("G(T / HTTP/1.1\r\nHost: relay.example\r\n\r\n")},
      {Refusal::hostRepeated, bare(head + "Host: other.example\r\n\r\n")},
      {Refusal::keyRepeated, bare(head + "Sec-WebSocket-Key: b3RoZXIgc2FtcGxlIG5vbmNl\r\n\r\n")},
      {Refusal::notWebSocket, bare("GET /?role=agent HTTP/1.1\r\nHost: relay.example\r\n\r\n")},
      {Refusal::noSuchPath, target("/agent?role=agent&deviceId=d&token=" + sideToken)},
      {Refusal::badPercentEncoding, target("/?role=agent&deviceId=%zz&token=" + sideToken)},
      {Refusal::repeatedParameter, target("/?role=agent&role=agent&deviceId=d&token=" + sideToken)},
      {Refusal::missingRole, target("/?deviceId=d&token=" + sideToken)},
      {Refusal::unknownRole, target("/?role=viewer&deviceId=d&token=" + sideToken)},
      {Refusal::missingToken, target("/?role=agent&deviceId=d")},
      {Refusal::missingPort, target("/?role=adb-client&token=" + sideToken)},
      {Refusal::badPort, target("/?role=adb-client&port=65536&token=" + sideToken)},
      {Refusal::missingDeviceId, target("/?role=agent&token=" + sideToken)},
      {Refusal::missingConnId, target("/?role=adb-agent&deviceId=d&token=" + sideToken)},
      {Refusal::wrongTokenLock,
       [](RefusalWalk& walk) {
         // Two wrong tokens lock the address, which then learns nothing of a right one.
         const auto from = walk.freshAddress();
         for (int attempt = 0; attempt < 2; ++attempt)
           EXPECT_TRUE(walk.answer(upgrade(agentTarget("a-wrong-token-of-the-walk", "d")), from)
                           .starts_with("HTTP/1.1 401"));
         return walk.answer(upgrade(agentTarget(sideToken, "d")), from);
       }},
      {Refusal::tokenNotAccepted, target(agentTarget("another-wrong-token-of-it", "d"))},
      {Refusal::draining,
       [](RefusalWalk& walk) {
         walk.relay().signal(SIGUSR1);
         EXPECT_TRUE(walk.relay().logged("event=relay-draining")) << walk.relay().log();
         return walk.answer(upgrade(agentTarget(sideToken, "after-the-drain")));
       }},
      {Refusal::tokenConnections,
       [](RefusalWalk& walk) {
         std::vector<std::unique_ptr<RawRelayClient>> held;
         for (const char* device : {"f1", "f2", "f3"})
           held.push_back(walk.heldAgent(fullToken, device, walk.freshAddress()));
         return walk.answer(upgrade(agentTarget(fullToken, "f4")));
       }},
      {Refusal::tokenDevices, target(agentTarget(zeroToken, "d"))},
      {Refusal::tokenTunnels, target(clientTarget(zeroToken, 40000))},
      {Refusal::tokenWaitingTunnels,
       [](RefusalWalk& walk) {
         // A device online and one tunnel waiting for it fill the token's one waiting place.
         auto agent = walk.peer();
         EXPECT_EQ(agent->open(agentTarget(openToken, "walk-device")), 101u);
         agent->sendText(R"({"deviceId":"walk-device","type":"register"})");
         const auto ack = agent->receive();
         const auto port = ack ? ackedPort(ack->data) : 0;
         EXPECT_NE(port, 0u);
         auto client = walk.peer();
         EXPECT_EQ(client->open(clientTarget(openToken, port)), 101u);
         auto refused = walk.answer(upgrade(clientTarget(openToken, port)));
         // The device joins: the tunnel stays open through the drain.
         const auto connId = RelayFixture::nextTunnelOpen(*agent);
         auto device = walk.peer();
         EXPECT_EQ(device->open(deviceTarget(openToken, "walk-device", connId)), 101u);
         walk.kept.push_back(std::move(agent));
         walk.kept.push_back(std::move(client));
         walk.kept.push_back(std::move(device));
         return refused;
       }},
      {Refusal::noDevice, target(clientTarget(sideToken, 40000))},
      {Refusal::noTunnel, target(deviceTarget(sideToken, "d", "00112233445566778899aabbccddeeff"))},
  };
}

TEST(RelayRefusals, EachRowOfTheTableIsWhatTheRelayAnswersAndCounts) {
  RefusalWalk walk;
  auto provoke = provocations();
  std::map<std::string_view, double> expected;
  // The drain comes last: after it the relay takes no new work.
  std::vector<relay_server::RefusalRow> rows;
  for (const auto& row : relay_server::refusalTable)
    if (row.refusal != Refusal::draining) rows.push_back(row);
  rows.push_back(relay_server::refusalRow(Refusal::draining));

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto found = provoke.find(row.refusal);
    ASSERT_NE(found, provoke.end()) << "no way to provoke this refusal";
    const std::string answer = found->second(walk);
    if (row.status == 0) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << answer;
      const auto body = answer.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << answer;
      EXPECT_EQ(answer.substr(body + 4), std::string(row.text) + "\n");
    }
    // The wrong-token lock took two wrong tokens first.
    if (row.refusal == Refusal::wrongTokenLock) expected["token-not-accepted"] += 2;
    ++expected[row.label];
    for (const auto& [label, count] : expected)
      EXPECT_TRUE(eventually([&, &label = label, count = count] { return walk.counted(label) == count; }))
          << label << ": " << walk.counted(label);
  }
}

}  // namespace
}  // namespace varnwick::testing
