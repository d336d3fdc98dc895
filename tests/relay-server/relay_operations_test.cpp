// varnwick-relay as operators run it: tokens and certificate reloaded on SIGHUP, the readiness
// check and the drain on SIGUSR1, and refusal lines that a flood cannot multiply.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "relay-server/shared/relay_log.hpp"
#include "relay-server/tokens/token_list.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

namespace asio = boost::asio;
using Kind = Incoming::Kind;
using relay_server::RefusalLog;
using relay_server::TokenList;

// Sums the count= of every connection-refused line; the number of such lines in `lines`.
std::size_t refusedCount(const std::string& log, std::size_t& lines) {
  std::size_t total = 0;
  lines = 0;
  std::istringstream in(log);
  const std::regex refused(R"(event=connection-refused address=\S+ reason=.* count=(\d+)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (line.find("event=connection-refused") == std::string::npos) continue;
    ++lines;
    EXPECT_TRUE(std::regex_search(line, match, refused)) << line;
    if (!match.empty()) total += std::stoul(match[1]);
  }
  return total;
}

TEST(TokenReload, StayingTokensKeepTheirNamesAndRemovedNamesAreNeverReused) {
  auto tokens =
      TokenList::fromTokens({"alpha-team-token-0001", "beta-team-token-0001", "gamma-team-token-0001"});
  // beta moves to line 1, alpha goes, delta comes on line 2 (a name beta held).
  const auto change = tokens.replace(TokenList::fromTokens(
      {"beta-team-token-0001", "delta-team-token-0001", "gamma-team-token-0001", "epsilon-team-token-0001"}));
  EXPECT_EQ(change.added, 2u);
  EXPECT_EQ(change.removed, (std::set<relay_server::TokenId>{1}));
  EXPECT_EQ(tokens.find("alpha-team-token-0001"), std::nullopt);
  EXPECT_EQ(tokens.find("beta-team-token-0001"), 2u);
  EXPECT_EQ(tokens.find("gamma-team-token-0001"), 3u);
  EXPECT_EQ(tokens.find("delta-team-token-0001"), 4u);
  EXPECT_EQ(tokens.find("epsilon-team-token-0001"), 5u);
  // alpha comes back: a new token to the relay, under a name no other token had.
  const auto again = tokens.replace(TokenList::fromTokens({"alpha-team-token-0001", "beta-team-token-0001"}));
  EXPECT_EQ(again.added, 1u);
  EXPECT_EQ(again.removed, (std::set<relay_server::TokenId>{3, 4, 5}));
  EXPECT_EQ(tokens.find("alpha-team-token-0001"), 6u);
  EXPECT_EQ(tokens.find("beta-team-token-0001"), 2u);
  EXPECT_EQ(tokens.size(), 2u);
}

TEST(RefusalSummary, OneAddressCostsOneLinePerIntervalAndEveryRefusalIsCounted) {
  const auto start = RefusalLog::Clock::now();
  const auto at = [start](int millis) { return start + std::chrono::milliseconds(millis); };
  ::testing::internal::CaptureStderr();
  {
    RefusalLog log(std::chrono::seconds(10), 4);
    // 500 refusals from one address over 25 s, flushed every second as the relay does.
    for (int index = 0; index < 500; ++index) {
      const int millis = index * 50;
      log.refused("192.0.2.7", "connection limit", at(millis));
      if (millis % 1000 == 0) log.flush(at(millis));
    }
    // Ten more addresses: three fit beside the first, the other seven are counted together.
    for (int index = 0; index < 10; ++index)
      log.refused("198.51.100." + std::to_string(index), "connection limit", at(25'000));
    log.flush(at(40'000));
    log.flush(at(60'000), true);
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  EXPECT_EQ(refusedCount(written, lines), 510u) << written;
  // 192.0.2.7: the first at once, then one per 10 s (two), then the rest at the end; three
  // more addresses at once, and one line for the other seven.
  EXPECT_LE(lines, 10u) << written;
  EXPECT_NE(written.find("address=192.0.2.7 reason=\"connection limit\" count=1\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("address=others reason=\"connection limit\" count=7\n"), std::string::npos)
      << written;
}

TEST(RelayOperations, FloodFromOneAddressIsSummarised) {
  TestPki pki;
  std::ofstream(pki.folder() / "tokens") << "alpha-team-token-0001\n";
  RunningRelay relay({"--plain", "--listen", "127.0.0.1:0", "--tokens", (pki.folder() / "tokens").string(),
                      "--threads", "1", "--max-per-address", "1", "--handshake-timeout", "60"});
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), relay.port);
  asio::ip::tcp::socket holder(io);
  holder.connect(endpoint);  // takes the address's only slot and keeps it
  ASSERT_TRUE(eventually([&] {
    // Refused connections are closed at once; the holder's slot counts once it is accepted.
    asio::ip::tcp::socket probe(io);
    probe.connect(endpoint);
    char byte;
    boost::system::error_code error;
    asio::read(probe, asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }));
  constexpr std::size_t flood = 500;
  for (std::size_t index = 0; index < flood; ++index) {
    asio::ip::tcp::socket socket(io);
    socket.connect(endpoint);
    char byte;
    boost::system::error_code error;
    asio::read(socket, asio::buffer(&byte, 1), error);
    ASSERT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
  }
  const int status = relay.process->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::size_t lines = 0;
  // The probes that were refused count too: at least one, as many as it took.
  const std::size_t counted = refusedCount(relay.log(), lines);
  EXPECT_GE(counted, flood + 1) << relay.log();
  EXPECT_LE(counted, flood + 500) << relay.log();
  EXPECT_LE(lines, 6u) << relay.log();
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tokens_) << "alpha-team-token-0001\nbeta-team-token-0001\n";
    relay_ = std::make_unique<RunningRelay>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--cert", first_.certificateFile.string(), "--key",
        first_.keyFile.string(), "--tokens", tokens_.string(), "--ports", "41100-41109", "--threads", "2"});
  }

  std::unique_ptr<RelayPeer> connect(const std::filesystem::path& ca, const std::string& target,
                                     unsigned status) {
    auto peer = std::make_unique<RelayPeer>(io_, RelayAddress{relay_->port, ca});
    EXPECT_EQ(peer->open(target), status) << target;
    return peer;
  }

  struct Agent {
    std::unique_ptr<RelayPeer> peer;
    std::uint16_t port = 0;
  };
  Agent registerDevice(const std::filesystem::path& ca, const std::string& token,
                       const std::string& deviceId) {
    Agent agent{connect(ca, agentTarget(token, deviceId), 101)};
    agent.peer->sendText(R"({"deviceId":")" + deviceId + R"(","model":"Pixel","type":"register"})");
    const auto ack = agent.peer->receive();
    EXPECT_TRUE(ack && ack->kind == Kind::text);
    if (ack) agent.port = static_cast<std::uint16_t>(nlohmannPort(ack->data));
    return agent;
  }
  static int nlohmannPort(const std::string& ack) {
    std::smatch match;
    return std::regex_search(ack, match, std::regex(R"("remotePort":(\d+))")) ? std::stoi(match[1]) : 0;
  }
  struct Tunnel {
    std::unique_ptr<RelayPeer> client;
    std::unique_ptr<RelayPeer> device;
  };
  Tunnel openTunnel(const std::filesystem::path& ca, Agent& agent, const std::string& token,
                    const std::string& deviceId) {
    Tunnel tunnel;
    tunnel.client = connect(ca, clientTarget(token, agent.port), 101);
    const std::string connId = RelayFixture::nextTunnelOpen(*agent.peer);
    tunnel.device = connect(ca, deviceTarget(token, deviceId, connId), 101);
    return tunnel;
  }
  static bool carries(Tunnel& tunnel, const std::string& data) {
    tunnel.client->sendBinary(data);
    const auto carried = tunnel.device->receive();
    return carried && carried->kind == Kind::binary && carried->data == data;
  }

  TestPki firstPki_;
  TestPki secondPki_;
  IssuedCertificate first_ = firstPki_.issue();
  IssuedCertificate second_ = secondPki_.issue();
  IssuedCertificate third_ = firstPki_.issue();
  std::filesystem::path tokens_ = firstPki_.folder() / "tokens";
  asio::io_context io_;
  std::unique_ptr<RunningRelay> relay_;
};

TEST_F(ReloadTest, SighupTakesNewTokensAndCertificateWhileEstablishedTunnelsGoOn) {
  auto alphaAgent = registerDevice(firstPki_.caFile(), "alpha-team-token-0001", "serial-a");
  auto betaAgent = registerDevice(firstPki_.caFile(), "beta-team-token-0001", "serial-b");
  auto betaTunnel = openTunnel(firstPki_.caFile(), betaAgent, "beta-team-token-0001", "serial-b");
  ASSERT_TRUE(carries(betaTunnel, "before"));

  // alpha goes, gamma comes, beta moves to another line; a renewed certificate from another CA.
  std::ofstream(tokens_) << "gamma-team-token-0001\n\nbeta-team-token-0001\n";
  std::filesystem::copy_file(second_.certificateFile, first_.certificateFile,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second_.keyFile, first_.keyFile,
                             std::filesystem::copy_options::overwrite_existing);
  relay_->signal(SIGHUP);
  ASSERT_TRUE(relay_->logged("event=certificate-reloaded")) << relay_->log();
  EXPECT_NE(relay_->log().find("event=tokens-reloaded tokens=2 added=1 removed=1"), std::string::npos)
      << relay_->log();

  // The removed token's connections end; the staying token's tunnel and agent go on.
  const auto end = alphaAgent.peer->receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, Kind::ended);
  EXPECT_TRUE(carries(betaTunnel, "after"));
  connect(secondPki_.caFile(), agentTarget("alpha-team-token-0001", "serial-a"), 401);
  auto gammaAgent = registerDevice(secondPki_.caFile(), "gamma-team-token-0001", "serial-g");
  EXPECT_NE(gammaAgent.port, 0);
  // beta's device, registered before the reload, is still reachable under beta.
  auto second = openTunnel(secondPki_.caFile(), betaAgent, "beta-team-token-0001", "serial-b");
  EXPECT_TRUE(carries(second, "new tunnel"));
  // The old certificate is no longer offered.
  RelayPeer oldTrust(io_, RelayAddress{relay_->port, firstPki_.caFile()});
  EXPECT_ANY_THROW(oldTrust.open(agentTarget("beta-team-token-0001", "serial-x")));

  // Reloads that fail keep the set in use and say why: an unreadable tokens file, a key that
  // does not belong to the certificate.
  std::filesystem::remove(tokens_);
  std::filesystem::copy_file(third_.keyFile, first_.keyFile,
                             std::filesystem::copy_options::overwrite_existing);
  relay_->signal(SIGHUP);
  ASSERT_TRUE(relay_->logged("event=reload-failed part=certificate")) << relay_->log();
  const std::string log = relay_->log();
  EXPECT_NE(log.find("event=reload-failed part=tokens error=\"cannot read tokens file " + tokens_.string() +
                     ": No such file or directory (os error 2)\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("does not belong to certificate file"), std::string::npos) << log;
  EXPECT_NE(registerDevice(secondPki_.caFile(), "gamma-team-token-0001", "serial-g2").port, 0);
  EXPECT_TRUE(carries(betaTunnel, "still"));
  connect(secondPki_.caFile(), agentTarget("alpha-team-token-0001", "serial-a"), 401);

  const std::string whole = relay_->log();
  for (const char* secret : {"alpha-team-token-0001", "beta-team-token-0001", "gamma-team-token-0001"}) {
    EXPECT_EQ(whole.find(std::string("token=") + secret), std::string::npos) << whole;
  }
}

TEST(RelayOperations, DrainRefusesNewWorkLetsTunnelsFinishThenExits) {
  TestPki pki;
  std::ofstream(pki.folder() / "tokens") << "alpha-team-token-0001\n";
  RunningRelay relay({"--plain", "--listen", "127.0.0.1:0", "--tokens", (pki.folder() / "tokens").string(),
                      "--ports", "41200-41209", "--threads", "2", "--drain-timeout", "30"});
  EXPECT_EQ(httpGet(relay.port, "/healthz").status, 200u);
  asio::io_context io;
  RelayFixture::Agent agent;
  const RelayAddress address{relay.port, std::nullopt};
  const auto connect = [&](const std::string& target, unsigned status) {
    auto peer = std::make_unique<RelayPeer>(io, address);
    EXPECT_EQ(peer->open(target), status) << target;
    return peer;
  };
  agent.peer = connect(agentTarget("alpha-team-token-0001", "serial-a"), 101);
  agent.peer->sendText(R"({"deviceId":"serial-a","model":"Pixel","type":"register"})");
  const auto ack = agent.peer->receive();
  ASSERT_TRUE(ack.has_value());
  const std::uint16_t port = ackedPort(ack->data);
  auto client = connect(clientTarget("alpha-team-token-0001", port), 101);
  const std::string connId = RelayFixture::nextTunnelOpen(*agent.peer);
  auto device = connect(deviceTarget("alpha-team-token-0001", "serial-a", connId), 101);

  relay.signal(SIGUSR1);
  ASSERT_TRUE(relay.logged("event=relay-draining")) << relay.log();
  // The agent is let go, so that its device registers on another relay.
  const auto agentEnd = agent.peer->receive();
  ASSERT_TRUE(agentEnd.has_value());
  EXPECT_EQ(agentEnd->kind, Kind::ended);
  const auto answer = httpGet(relay.port, "/healthz");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "draining\n");
  connect(agentTarget("alpha-team-token-0001", "serial-a"), 503);
  connect(clientTarget("alpha-team-token-0001", port), 503);
  // The tunnel goes on in both directions.
  client->sendBinary("to device");
  auto carried = device->receive();
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->data, "to device");
  device->sendBinary("to client");
  carried = client->receive();
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->data, "to client");
  EXPECT_TRUE(relay.process->running());

  // Once the last tunnel ends the relay stops by itself.
  client.reset();
  device.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  const auto status = relay.process->waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << relay.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(relay.log().find("event=relay-stopping after=drain open=0"), std::string::npos) << relay.log();
  EXPECT_EQ(relay.log().find("healthz"), std::string::npos) << "health checks are not logged";
}

}  // namespace
}  // namespace varnwick::testing
