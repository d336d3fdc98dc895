#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "relay/relay_connection.hpp"
#include "tests/relay/client_loop.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ClientLoop;
using testing::ScopedEnvironment;
using testing::TestPki;

const std::string token = "session-tickets-token";

// A CA file written long ago, as a real machine's: one written just now is read again at every
// connection (a new reading of the anchors each time) until it has settled.
std::filesystem::path settledCopy(const std::filesystem::path& from, const std::string& name) {
  auto to = from.parent_path() / name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::last_write_time(to, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  return to;
}

// varnwick-relay on a free loopback port with a certificate of the test CA.
class RealRelay {
 public:
  explicit RealRelay(TestPki& pki) {
    const auto certificate = pki.issue({"localhost"}, {"127.0.0.1"});
    std::ofstream(pki.folder() / "tokens") << token << "\n";
    process_.emplace(
        VARNWICK_RELAY_PROGRAM,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--cert", certificate.certificateFile.string(),
                                 "--key", certificate.keyFile.string(), "--tokens",
                                 (pki.folder() / "tokens").string(), "--ports", "41010-41019"});
    std::smatch listening;
    std::string log;
    testing::eventually([&] {
      log = process_->standardError();
      return std::regex_search(log, listening,
                               std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+))"));
    });
    if (listening.empty()) throw std::runtime_error("the relay did not start: " + log);
    port_ = listening[1].str();
  }
  std::string agentUrl(const std::string& device) const {
    return "wss://127.0.0.1:" + port_ + "/?role=agent&deviceId=" + device + "&token=" + token;
  }

 private:
  std::optional<testing::ProgramProcess> process_;
  std::string port_;
};

// Whether a connection to `url` opened, and whether it resumed a session.
struct Opening {
  bool opened = false;
  bool resumed = false;
};

asio::awaitable<Opening> opening(std::string url) {
  auto connection = co_await connectRelay(std::move(url));
  if (!connection) co_return Opening{};
  // The relay's ticket comes right behind its handshake, before the upgrade's answer.
  co_return Opening{true, connection->resumedSession()};
}

Opening openOnce(ClientLoop& loop, const std::string& url) { return loop.run(opening(url)); }

TEST(SessionTickets, TheNextConnectionToTheRelayResumesTheSessionOfTheLastOne) {
  TestPki pki;
  const ScopedEnvironment anchors("SSL_CERT_FILE", settledCopy(pki.caFile(), "settled-ca.pem").string());
  RealRelay relay(pki);
  ClientLoop loop;
  const auto first = openOnce(loop, relay.agentUrl("first-device"));
  ASSERT_TRUE(first.opened);
  const auto second = openOnce(loop, relay.agentUrl("second-device"));
  const auto third = openOnce(loop, relay.agentUrl("third-device"));
  ASSERT_TRUE(second.opened);
  ASSERT_TRUE(third.opened);
  // Each resumed connection brings the ticket the one after it uses.
  EXPECT_TRUE(second.resumed);
  EXPECT_TRUE(third.resumed);
}

TEST(SessionTickets, ChangedTrustAnchorsMeanTheWholeHandshakeAgain) {
  TestPki pki;
  std::optional<ScopedEnvironment> anchors;
  anchors.emplace("SSL_CERT_FILE", settledCopy(pki.caFile(), "settled-ca.pem").string());
  RealRelay relay(pki);
  ClientLoop loop;
  ASSERT_TRUE(openOnce(loop, relay.agentUrl("first-device")).opened);
  // Another source of anchors: a new reading, under which no session was verified yet.
  anchors.reset();
  anchors.emplace("SSL_CERT_FILE", settledCopy(pki.caFile(), "moved-ca.pem").string());
  const auto afterChange = openOnce(loop, relay.agentUrl("second-device"));
  ASSERT_TRUE(afterChange.opened);
  EXPECT_FALSE(afterChange.resumed);
  // Its own ticket, verified under the new reading, serves the next one.
  EXPECT_TRUE(openOnce(loop, relay.agentUrl("third-device")).resumed);
}

}  // namespace
}  // namespace varnwick::relay
