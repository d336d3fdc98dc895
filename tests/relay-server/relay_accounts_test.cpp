// What the relay holds per token: names and limits from the tokens file, the limits refused
// and admitted again, the bandwidth cap, and the admin listener's metrics and status.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "relay-server/tokens/token_list.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

using Kind = Incoming::Kind;
using relay_server::TokenSettings;
using Clock = std::chrono::steady_clock;

// One tokens-file line and the outcome expected of it: with `settings` the line must load to
// exactly these values, without them loading must fail.
struct LineCase {
  const char* line;
  std::optional<TokenSettings> settings;  // nothing: refused
  const char* error = "";
};

TEST(TokensFile, EachLineMayNameItsTokenAndSetItsLimits) {
  // Units are decimal: `rate=1500KB/s` becomes 1'500'000 and `rate=2GB/s` becomes 2'000'000'000.
  // Zero is a valid device limit but not a valid rate, and the lower-case b in `50Mb/s` is
  // refused. Each 令 takes three bytes in UTF-8, so the token made of them is far longer than 16
  // bytes and fails by its character count alone.
  const std::vector<LineCase> cases{
      {"plain-token-of-the-lab", TokenSettings{}},
      {"  token-of-the-lab\tname=lab-berlin max-devices=20 max-tunnels=200 rate=50MB/s \r",
       TokenSettings{"lab-berlin", 20, 200, 50'000'000}},
      {"token-of-the-lab rate=1500KB/s", TokenSettings{"", std::nullopt, std::nullopt, 1'500'000}},
      {"token-of-the-lab rate=7B/s max-devices=0", TokenSettings{"", 0, std::nullopt, 7}},
      {"token-of-the-lab rate=2GB/s", TokenSettings{"", std::nullopt, std::nullopt, 2'000'000'000}},
      {"secret-one-of-the-lab two", std::nullopt, "line 4: expected NAME=VALUE after the token"},
      {"secret-one-of-the-lab colour=red", std::nullopt, "line 4: unknown field"},
      {"secret-one-of-the-lab name=a name=b", std::nullopt, "line 4: name given twice"},
      {"secret-one-of-the-lab name=#3", std::nullopt, "line 4: name must be"},
      {"secret-one-of-the-lab rate=50Mb/s", std::nullopt, "line 4: rate must be"},
      {"secret-one-of-the-lab rate=0MB/s", std::nullopt, "line 4: rate must be"},
      {"secret-one-of-the-lab rate=50MB", std::nullopt, "line 4: rate must be"},
      {"secret-one-of-the-lab max-tunnels=-1", std::nullopt, "line 4: max-tunnels must be a whole number"},
      // Short tokens are guessed: 16 characters at the least, counted as characters, not bytes.
      {"sixteen-chars-ok", TokenSettings{}},
      {"fifteen-chars-x", std::nullopt, "line 4: a token must be at least 16 characters long"},
      {"令令令令令令令令令令令令令令令 name=wide", std::nullopt,
       "line 4: a token must be at least 16 characters long"},
      {"secret-one-of-the-lab-fine\t", TokenSettings{}},
  };
  // No certificate is issued here; the object just lends its folder to the tokens file.
  TestPki pki;
  const auto file = pki.folder() / "tokens";
  for (const auto& test : cases) {
    // The line under test is line 4, after a token, a blank line and a named token.
    std::ofstream(file) << "first-token-of-the-file\n\nsecond-token-of-the-file name=other\n"
                        << test.line << "\n";
    // The temporary stream above is destroyed at the end of its statement, which flushes and
    // closes the file before it is read here. Opening it again truncates it, so nothing of one
    // case is left for the next.
    const auto loaded = relay_server::loadTokenList(file);
    if (!test.settings) {
      ASSERT_FALSE(loaded) << test.line;
      EXPECT_NE(loaded.error().text.find(test.error), std::string::npos) << loaded.error().text;
      // The error must not quote the token. These are fragments of the tokens in the refused lines
      // above, and each refused case is checked against all three.
      for (const char* secret : {"secret-one", "fifteen", "令"})
        EXPECT_EQ(loaded.error().text.find(secret), std::string::npos) << loaded.error().text;
      continue;
    }
    ASSERT_TRUE(loaded) << test.line << ": " << loaded.error().text;
    const auto settings = loaded->settings();
    // The blank line yields no entry but still counts as a line: the third entry has index 2 and
    // line number 4.
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[1].second.name, "other");
    EXPECT_EQ(settings[2].first, 4u);
    EXPECT_EQ(settings[2].second, *test.settings) << test.line;
  }
  // Names are unique: metrics and the status are keyed by them.
  std::ofstream(file) << "first-token-of-the-file name=lab\nsecond-token-of-the-file name=lab\n";
  // The error is reported at the later line and points back to the earlier one.
  const auto twice = relay_server::loadTokenList(file);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text.find("line 2: name lab is given on line 1 as well"), std::string::npos)
      << twice.error().text;
}

// One sample's value from a Prometheus text exposition; -1 when absent.
double sample(const std::string& exposition, const std::string& series) {
  // Series are compared as text, so labels must be given in the order the relay writes them. The
  // space added to `series` ends the name: asking for `a_total` matches `a_total 5` but neither
  // `a_total_b 5` nor `a_total{x="y"} 5`. The number is parsed from just behind that space.
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // Counts are not negative, so a missing series cannot pass for one that stands at 0.
  return -1;
}

// A status other than 200 is recorded as a failure, yet the body is still returned and the caller
// goes on with it.
std::string metrics(RelayFixture& relay) {
  const auto answer = httpGet(relay.adminPort(), "/metrics");
  EXPECT_EQ(answer.status, 200u);
  return answer.body;
}

// Upgrades at `target` and gives the status; the peer stays open through `peer`.
unsigned tryOpen(RelayFixture& relay, const std::string& target, std::unique_ptr<RelayPeer>& peer) {
  // This replaces the peer an earlier call left here, so a caller that retries holds just the
  // latest connection.
  peer = std::make_unique<RelayPeer>(relay.io(), relay.address());
  return peer->open(target);
}

// A plain connection that sends nothing.
struct RawConnection {
  // Declared before the socket because the socket is built on it; members are destroyed in reverse
  // order, so the socket also goes first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit RawConnection(std::uint16_t port) {
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
  }
  // The far side closed it (within a few seconds).
  bool closed() {
    char byte;
    boost::system::error_code error;
    struct timeval timeout {
      5, 0
    };
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // An orderly end and a reset both count as closed. A byte that arrives does not, since the
    // read then returns 1.
    return socket.read_some(boost::asio::buffer(&byte, 1), error) == 0 &&
           (error == boost::asio::error::eof || error == boost::asio::error::connection_reset);
  }
};

TEST(TokenLimits, DevicesAndTunnelsAreRefusedAtTheLimitAndAdmittedBelowIt) {
  // The fields are name, devices, tunnels and rate: alphaToken may have one device and one tunnel,
  // with no rate cap (0). betaToken is given no settings, so it has neither a name nor limits.
  RelayFixture relay(false, testLimits(), {TokenSettings{"lab-a", 1, 1, 0}});
  auto first = relay.registerDevice(alphaToken, "serial-1");
  std::unique_ptr<RelayPeer> refused;
  EXPECT_EQ(tryOpen(relay, agentTarget(alphaToken, "serial-2"), refused), 429u);
  // The same device again (reconnecting before its old connection is found dead) is taken.
  std::unique_ptr<RelayPeer> reconnect;
  EXPECT_EQ(tryOpen(relay, agentTarget(alphaToken, "serial-1"), reconnect), 101u);
  // Another token has limits of its own (none here).
  auto other = relay.registerDevice(betaToken, "serial-b1");
  auto other2 = relay.registerDevice(betaToken, "serial-b2");
  EXPECT_NE(other2.port, 0);

  // `reconnect` was upgraded but never sent a register message, and the tunnel-open is still read
  // from the connection in `first`.
  auto tunnel = relay.openTunnel(first, alphaToken, "serial-1");
  tunnel.client->sendBinary("fits");
  ASSERT_EQ(tunnel.device->receive()->data, "fits");
  // The first tunnel is still open and fills the limit of one, so a second client of the same port
  // is turned away.
  EXPECT_EQ(tryOpen(relay, clientTarget(alphaToken, first.port), refused), 429u);
  // Held open until the scrape below, where the unnamed token must show one open tunnel.
  auto otherTunnel = relay.openTunnel(other, betaToken, "serial-b1");

  const std::string counted = metrics(relay);
  EXPECT_EQ(sample(counted, R"(varnwick_relay_refusals_total{reason="token-devices"})"), 1) << counted;
  EXPECT_EQ(sample(counted, R"(varnwick_relay_refusals_total{reason="token-tunnels"})"), 1) << counted;
  EXPECT_EQ(sample(counted, R"(varnwick_relay_token_refusals_total{token="lab-a",reason="token-tunnels"})"),
            1)
      << counted;
  EXPECT_EQ(sample(counted, R"(varnwick_relay_token_tunnels_open{token="lab-a"})"), 1) << counted;
  // A token without a name appears under this fixed label in the metrics, whereas the status page
  // gives it its line number.
  EXPECT_EQ(sample(counted, R"(varnwick_relay_token_tunnels_open{token="#unnamed"})"), 1) << counted;
  // The three are serial-1, serial-b1 and serial-b2: the second connection of serial-1 is not
  // counted as another agent, and serial-2 was refused.
  EXPECT_EQ(sample(counted, R"(varnwick_relay_agents_online)"), 3) << counted;

  // Below the limits again: the tunnel ends, then the agent.
  tunnel.client.reset();
  tunnel.device.reset();
  std::unique_ptr<RelayPeer> again;
  // The relay learns of the closed connections in its own time, so early attempts may still get
  // 429; the attempt is repeated until one is admitted.
  ASSERT_TRUE(
      eventually([&] { return tryOpen(relay, clientTarget(alphaToken, first.port), again) == 101u; }));
  // The admission must also reach the agent: its connection, untouched so far, receives the
  // request for the new client.
  EXPECT_FALSE(RelayFixture::nextTunnelOpen(*first.peer).empty());
  // Both connections of serial-1 are dropped, so none is left to count against the limit of one
  // device when serial-2 tries again.
  first.peer.reset();
  reconnect.reset();
  ASSERT_TRUE(eventually([&] { return tryOpen(relay, agentTarget(alphaToken, "serial-2"), again) == 101u; }));
}

// The cap must lie well below what the relay of this build and the test's own peers carry at full
// speed on a busy machine, beside a second token at full speed (about 30 MB/s while two builds
// share the machine's two cores); a sanitizer's build carries a few MB/s in all.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double testedCap = 1'000'000;
constexpr std::size_t testedMessageBytes = 64 * 1024;
#else
constexpr double testedCap = 10'000'000;
constexpr std::size_t testedMessageBytes = 256 * 1024;
#endif

// The same messages go through a capped and an uncapped tunnel side by side, and the time until
// the last one arrives tells the rate. A second run over the same capped tunnel, after the reload,
// must then be clearly faster than the first.
TEST(TokenRate, CapHoldsOneTokenWithinTenPercentAnotherGoesFullSpeedAndAReloadLiftsItAtOnce) {
  constexpr double cap = testedCap;
  RelayFixture relay(true, testLimits(),
                     {TokenSettings{"capped", std::nullopt, std::nullopt, static_cast<std::uint64_t>(cap)}});
  auto cappedAgent = relay.registerDevice(alphaToken, "serial-c");
  auto freeAgent = relay.registerDevice(betaToken, "serial-f");
  auto capped = relay.openTunnel(cappedAgent, alphaToken, "serial-c");
  auto free = relay.openTunnel(freeAgent, betaToken, "serial-f");

  // 2.5 s worth at the cap, to both tunnels at once.
  constexpr std::size_t messageBytes = testedMessageBytes;
  // Rounded down: 25,000,000 / 262,144 gives 95 messages, and with a sanitizer 2,500,000 / 65,536
  // gives 38. The rate is therefore worked out from the bytes really sent, not from 2.5 s.
  constexpr auto messages = static_cast<std::size_t>(cap * 2.5 / messageBytes);
  std::deque<std::string> sent;
  for (std::size_t index = 0; index < messages; ++index) sent.push_back(randomBytes(messageBytes));
  // Gives the seconds until the last message reached each device, with 0 for an absent second
  // tunnel and -1 for both on a timeout or a message that is not binary. `whileRunning` runs on
  // this same thread between reads, so slow work in it adds to the measured times.
  const auto transfer = [&](RelayFixture::Tunnel& one, RelayFixture::Tunnel* two,
                            const std::function<void()>& whileRunning = {}) {
    const auto start = Clock::now();
    one.client->startSending(sent);
    if (two) two->client->startSending(sent);
    std::size_t received[2] = {0, 0};
    std::optional<double> seconds[2];
    bool intact = true;
    RelayFixture::Tunnel* tunnels[2] = {&one, two};
    while (!seconds[0] || (two && !seconds[1])) {
      for (int side = 0; side < 2; ++side) {
        if (!tunnels[side] || seconds[side]) continue;
        // The wait is kept short because one thread reads both tunnels in turn; a long wait on the
        // capped one would delay the other and spoil its time.
        const auto message = tunnels[side]->device->receive(std::chrono::milliseconds(2));
        if (!message) continue;
        if (message->kind != Kind::binary) return std::array<double, 2>{-1, -1};
        // `received[side]` is also the index of the message due next, so a lost or reordered
        // message shows up as changed. It stays below `messages` because a finished side is
        // skipped above.
        intact = intact && message->data == sent[received[side]];
        if (++received[side] == messages)
          seconds[side] = std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (whileRunning) whileRunning();
      if (Clock::now() - start > std::chrono::seconds(30)) return std::array<double, 2>{-1, -1};
    }
    // The ASSERT macros return without a value and so cannot stand in a lambda that returns one;
    // the caller checks for the -1 instead.
    EXPECT_TRUE(intact) << "a message arrived changed";
    return std::array<double, 2>{*seconds[0], two ? *seconds[1] : 0};
  };

  // While the transfer runs, the capped token's bytes grow in the metrics.
  std::vector<double> counted;
  auto lastScrape = Clock::now();
  const auto times = transfer(capped, &free, [&] {
    // Limits scraping to about twice a second, which leaves room for the three samples needed
    // below in a transfer of about 2.5 s.
    if (Clock::now() - lastScrape < std::chrono::milliseconds(500)) return;
    lastScrape = Clock::now();
    counted.push_back(
        sample(metrics(relay), R"(varnwick_relay_token_bytes_total{token="capped",direction="to_device"})"));
  });
  ASSERT_GT(times[0], 0) << "transfer failed";
  const auto total = static_cast<double>(messages * messageBytes);
  const double rate = total / times[0];
  std::printf("capped %.1f MB/s in %.2f s, uncapped %.1f MB/s\n", rate / 1e6, times[0],
              total / times[1] / 1e6);
  // At a cap of 10 MB/s the 24,903,680 bytes must take between about 2.26 and 2.77 s. Finishing
  // too early fails as well as finishing too late.
  EXPECT_NEAR(rate, cap, cap * 0.10);
  // If the capped tunnel took 2.49 s, the other must be done within about 1.87 s. Under a shared
  // cap the two would finish close together.
  EXPECT_LT(times[1], times[0] * 0.75) << "the other token was slowed";
  ASSERT_GE(counted.size(), 3u);
  EXPECT_GT(counted[1], counted[0]);
  EXPECT_GT(counted[2], counted[1]);
  // The third scrape comes about 1.5 s into the transfer, so a counter that already held the total
  // would not be following the bytes as they pass.
  EXPECT_LT(counted[2], total);

  // The cap lifted by a reload applies to the open tunnel at once.
  relay.server().replaceTokens(
      RelayFixture::tokens({TokenSettings{"capped", std::nullopt, std::nullopt, 0}}));
  // The same messages again, over the tunnel opened before the reload: a cap fixed at opening
  // would make this run as slow as the first. After 2.49 s there, it must end within about 1.49 s.
  const auto lifted = transfer(capped, nullptr);
  ASSERT_GT(lifted[0], 0);
  EXPECT_LT(lifted[0], times[0] * 0.6) << "still capped after the reload";
}

TEST(TokenRate, AStopEndsTunnelsWaitingForTheirCapAndIdleAdminConnectionsAtOnce) {
  // At 1000 bytes per second the 262,144 bytes sent below would need over four minutes, so the
  // stop is sure to come while most of them are still held back.
  RelayFixture relay(true, testLimits(), {TokenSettings{"slow", std::nullopt, std::nullopt, 1000}});
  auto agent = relay.registerDevice(alphaToken, "serial-w");
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-w");
  tunnel.client->startSending({randomBytes(256 * 1024)});
  // Nothing arrives whole at 1000 bytes per second: the client side waits for its cap.
  EXPECT_FALSE(tunnel.device->receive(std::chrono::milliseconds(300)).has_value());
  RawConnection idleAdmin(relay.adminPort());

  const auto start = Clock::now();
  // The fixture's destructor calls stop() and wait() once more after this, so both must bear a
  // second call.
  relay.server().stop();
  relay.server().wait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(relay.server().stopWasForced());
  EXPECT_TRUE(idleAdmin.closed());
}

TEST(AdminListener, ServesPrometheusMetricsThatPromtoolAcceptsAndTheStatusOfEachToken) {
  RelayFixture relay(false, testLimits(), {TokenSettings{"lab-berlin", std::nullopt, std::nullopt, 0}});
  auto agent = relay.registerDevice(alphaToken, "serial-s");
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-s");
  tunnel.client->sendBinary("12345");
  ASSERT_EQ(tunnel.device->receive()->data, "12345");
  tunnel.device->sendBinary("abc");
  ASSERT_EQ(tunnel.client->receive()->data, "abc");
  // A refused token for the metrics to count; it must not appear as a token of its own in the
  // status below.
  relay.connect(agentTarget("wrong", "x"), 401);

  const std::string exposition = metrics(relay);
  // The counts are message bytes by direction: five for "12345" towards the device, three for
  // "abc" towards the client.
  EXPECT_EQ(
      sample(exposition, R"(varnwick_relay_token_bytes_total{token="lab-berlin",direction="to_device"})"), 5)
      << exposition;
  EXPECT_EQ(
      sample(exposition, R"(varnwick_relay_token_bytes_total{token="lab-berlin",direction="to_client"})"), 3);
  EXPECT_EQ(sample(exposition, R"(varnwick_relay_refusals_total{reason="token-not-accepted"})"), 1);
  EXPECT_EQ(sample(exposition, "varnwick_relay_tunnels_opened_total"), 1);
  EXPECT_EQ(sample(exposition, R"(varnwick_relay_token_tunnels_opened_total{token="lab-berlin"})"), 1);
  EXPECT_EQ(sample(exposition, "varnwick_relay_tunnel_join_seconds_count"), 1);
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and must equal
  // the count above.
  EXPECT_EQ(sample(exposition, R"(varnwick_relay_tunnel_join_seconds_bucket{le="+Inf"})"), 1);
  TestPki pki;
  const auto file = pki.folder() / "metrics.txt";
  std::ofstream(file) << exposition;
  // promtool reads the exposition from standard input. Its output and errors go to a file, so that
  // a failure can show them; where promtool is not installed, the shell's own non-zero status
  // fails the test.
  const std::string check = "promtool check metrics < " + file.string() + " > " + file.string() + ".out 2>&1";
  const int status = std::system(check.c_str());
  std::ifstream output(file.string() + ".out");
  const std::string said((std::istreambuf_iterator<char>(output)), {});
  EXPECT_EQ(status, 0) << said << exposition;

  const auto answer = httpGet(relay.adminPort(), "/status");
  ASSERT_EQ(answer.status, 200u);
  const auto status_ = nlohmann::json::parse(answer.body);
  const auto& tokens = status_.at("tokens");
  ASSERT_EQ(tokens.size(), 2u) << answer.body;
  EXPECT_EQ(tokens[0].at("name"), "lab-berlin");
  ASSERT_EQ(tokens[0].at("devices").size(), 1u) << answer.body;
  EXPECT_EQ(tokens[0]["devices"][0].at("id"), "serial-s");
  EXPECT_EQ(tokens[0]["devices"][0].at("port"), agent.port);
  EXPECT_TRUE(std::regex_match(tokens[0]["devices"][0].at("since").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  ASSERT_EQ(tokens[0].at("tunnels").size(), 1u);
  EXPECT_EQ(tokens[0]["tunnels"][0].at("bytesToDevice"), 5);
  EXPECT_EQ(tokens[0]["tunnels"][0].at("bytesToClient"), 3);
  EXPECT_EQ(tokens[1].at("name"), "#2");
  // The names and line numbers stand in for the token, whose own text must not be in the answer.
  EXPECT_EQ(answer.body.find(alphaToken), std::string::npos);
  EXPECT_EQ(answer.body.find("\"beta\""), std::string::npos);

  // Neither is served on the relay's own port.
  EXPECT_NE(httpGet(relay.address().port, "/metrics").status, 200u);
  EXPECT_EQ(httpGet(relay.adminPort(), "/").status, 404u);
}

// A free loopback port for a program that takes its port on the command line.
std::uint16_t freePort() {
  // Port 0 lets the system choose a free port. The acceptor closes on return, which it must, or
  // the program could not bind the same port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

TEST(AdminListener, APrometheusServerScrapesBytesThatGrowWhileATunnelCarriesThem) {
  TestPki pki;
  RelayFixture relay(false, testLimits(),
                     {TokenSettings{"lab-scraped", std::nullopt, std::nullopt, 4'000'000}});
  const std::uint16_t port = freePort();
  std::ofstream(pki.folder() / "prometheus.yml")
      << "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\nscrape_configs:\n"
      << "  - job_name: varnwick-relay\n    static_configs:\n      - targets: [\"127.0.0.1:"
      << relay.adminPort() << "\"]\n";
  ProgramProcess prometheus("/usr/bin/prometheus",
                            {"--config.file=" + (pki.folder() / "prometheus.yml").string(),
                             "--storage.tsdb.path=" + (pki.folder() / "data").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(eventually(
      [&] {
        try {
          // While Prometheus is starting, a failed request may surface as an exception; it counts
          // as not ready yet, so that the wait goes on.
          return httpGet(port, "/-/ready").status == 200u;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(20)))
      << prometheus.standardError();
  // It scrapes only once its target list is in place, a few seconds after it is ready.
  ASSERT_TRUE(eventually(
      [&] {
        // Prometheus records `up` with every scrape of a target, so the job's label here shows
        // that the relay has been scraped. Sending earlier could let the whole transfer pass
        // unseen.
        return httpGet(port, "/api/v1/query?query=up").body.find(R"("job":"varnwick-relay")") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << prometheus.standardError();

  auto agent = relay.registerDevice(alphaToken, "serial-p");
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-p");
  // About 2.5 s at the token's cap.
  std::deque<std::string> sent;
  // 40 messages of 262,144 bytes are 10,485,760 bytes, or about 2.6 s at 4 MB/s. With a scrape
  // every 500 ms that gives about five samples, of which three are required below.
  for (int index = 0; index < 40; ++index) sent.push_back(randomBytes(256 * 1024));
  tunnel.client->startSending(sent);
  for (const auto& message : sent) {
    const auto received = tunnel.device->receive();
    ASSERT_TRUE(received && received->data == message);
  }
  // Every scrape during the transfer saw more bytes than the one before; the last one all.
  const std::string total = std::to_string(40 * 256 * 1024);
  // Decoded, this asks for the capped token's to_device series over `[10s]`, which returns the
  // single samples instead of one value. The window has to reach back over the whole transfer, or
  // its first samples would be missing.
  const std::string query =
      "/api/v1/"
      "query?query=varnwick_relay_token_bytes_total%7Btoken%3D%22lab-scraped%22%2Cdirection%3D%22to_device%"
      "22%7D%5B10s%5D";
  nlohmann::json values;
  ASSERT_TRUE(eventually([&] {
    const auto answer = httpGet(port, query);
    const auto result = nlohmann::json::parse(answer.body, nullptr, false);
    // The order matters: an unparsable answer is no object, and the fields are read only once the
    // status and the type are right, because [] on a const json value needs the key to exist.
    if (answer.status != 200u || !result.is_object() || result["data"]["result"].empty()) return false;
    values = result["data"]["result"][0]["values"];
    // Prometheus sends sample values as strings, hence the comparison with `total` as text.
    return !values.empty() && values.back()[1] == total;
  })) << values.dump();
  std::vector<double> during;
  for (const auto& value : values) {
    const double bytes = std::stod(value[1].get<std::string>());
    // Samples at 0 or at the full total can repeat before and after the transfer, and would break
    // the strict growth checked below.
    if (bytes > 0 && value[1] != total) during.push_back(bytes);
  }
  ASSERT_GE(during.size(), 3u) << values.dump();
  for (std::size_t index = 1; index < during.size(); ++index)
    EXPECT_GT(during[index], during[index - 1]) << values.dump();
}

}  // namespace
}  // namespace varnwick::testing
