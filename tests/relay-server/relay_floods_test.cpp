// varnwick-relay under floods: token guessers slowed down, refusals summarised per address and
// reason, IPv6 clients counted per block.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "relay-server/server/memory_return.hpp"
#include "relay-server/shared/connection_limiter.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/tokens/guess_limiter.hpp"
#include "relay-server/transport/client_address.hpp"
#include "tests/relay-server/raw_relay_client.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay_server::clientAddress;
using relay_server::GuessLimiter;
using relay_server::GuessLimits;
using relay_server::RefusalLog;

// The lines of `log` that hold every one of `parts`.
std::vector<std::string> linesWith(const std::string& log, const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

std::size_t countsOf(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  const std::regex count(R"( count=(\d+)$)");
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, count)) total += std::stoul(match[1]);
  }
  return total;
}

TEST(ClientAddress, IPv6ClientsAreCountedPerBlockAndMappedIPv4AsIPv4) {
  struct Case {
    const char* address;
    unsigned bits;
    const char* text;
  };
  for (const auto& test :
       {Case{"192.0.2.7", 64, "192.0.2.7"}, Case{"::ffff:192.0.2.7", 64, "192.0.2.7"},
        Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
        Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 48, "2001:db8:1::/48"},
        Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 128, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"}}) {
    EXPECT_EQ(clientAddress(asio::ip::make_address(test.address), test.bits).text, test.text) << test.address;
  }
  EXPECT_EQ(clientAddress(asio::ip::make_address("2001:db8:1:2::1"), 64),
            clientAddress(asio::ip::make_address("2001:db8:1:2:ffff::9"), 64));
  EXPECT_FALSE(clientAddress(asio::ip::make_address("2001:db8:1:3::1"), 64) ==
               clientAddress(asio::ip::make_address("2001:db8:1:2::1"), 64));
}

TEST(GuessLimiter, LocksAnAddressAfterItsFailuresWithinTheWindowAndLetsItGoAfterTheLock) {
  GuessLimiter guesses(GuessLimits{5, 60s});
  const auto start = GuessLimiter::Clock::now();
  const auto guesser = clientAddress(asio::ip::make_address("192.0.2.7"), 64);
  const auto neighbour = clientAddress(asio::ip::make_address("192.0.2.8"), 64);
  // A stale token retried every 15 s never comes near the limit.
  for (int attempt = 0; attempt < 40; ++attempt)
    EXPECT_FALSE(guesses.failed(neighbour, start + attempt * 15s));
  EXPECT_FALSE(guesses.locked(neighbour, start + 600s));
  for (int attempt = 0; attempt < 4; ++attempt) EXPECT_FALSE(guesses.failed(guesser, start + attempt * 1ms));
  EXPECT_FALSE(guesses.locked(guesser, start + 4ms));
  EXPECT_TRUE(guesses.failed(guesser, start + 5ms));
  EXPECT_TRUE(guesses.locked(guesser, start + 6ms));
  EXPECT_FALSE(guesses.locked(neighbour, start + 6ms));
  EXPECT_EQ(guesses.lockedNow(start + 6ms), 1u);
  EXPECT_TRUE(guesses.locked(guesser, start + 59s));
  EXPECT_FALSE(guesses.locked(guesser, start + 61s));
  EXPECT_EQ(guesses.lockedNow(start + 61s), 0u);
  EXPECT_EQ(guesses.locksBegun(), 1u);
}

TEST(RefusalSummary, UpgradeRefusalsCostOneLinePerAddressReasonAndInterval) {
  const auto start = RefusalLog::Clock::now();
  ::testing::internal::CaptureStderr();
  {
    RefusalLog log(10s, 8);
    // 25 s of 100 refusals a second from one address, flushed every second as the relay does.
    for (int index = 0; index < 2500; ++index) {
      const auto at = start + index * 10ms;
      log.upgradeRefused("192.0.2.7:" + std::to_string(40000 + index % 1000), "192.0.2.7", 401,
                         "token not accepted", at);
      if (index % 100 == 0) log.flush(at);
    }
    log.upgradeRefused("192.0.2.7:1", "192.0.2.7", 429, "too many wrong tokens from this address",
                       start + 25s);
    log.flush(start + 60s, true);
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  const auto wrong = linesWith(written, {"event=upgrade-refused", "status=401"});
  EXPECT_EQ(countsOf(wrong), 2500u) << written;
  // The first at once, one per 10 s after it, the rest at the end.
  EXPECT_LE(wrong.size(), 4u) << written;
  ASSERT_FALSE(wrong.empty());
  EXPECT_NE(wrong.front().find("peer=192.0.2.7:40000 status=401 reason=\"token not accepted\" count=1"),
            std::string::npos)
      << written;
  EXPECT_NE(wrong.back().find("address=192.0.2.7 status=401"), std::string::npos) << written;
  EXPECT_EQ(linesWith(written, {"event=upgrade-refused", "status=429", "count=1"}).size(), 1u) << written;
}

// A guesser floods one relay with wrong tokens from one address while a team works from another.
TEST(RelayFloods, AWrongTokenFloodLocksTheGuesserOnlyAndCostsAFewLines) {
  TestPki pki;
  const std::string teamToken = "team-token-of-the-guarded-lab";
  std::ofstream(pki.folder() / "tokens") << teamToken << "\n";
  RunningRelay relay({"--plain", "--listen", "127.0.0.1:0", "--tokens", (pki.folder() / "tokens").string(),
                      "--threads", "2", "--admin", "127.0.0.1:0", "--max-wrong-tokens", "20", "--ports",
                      "41400-41409"});
  asio::io_context io;
  const RelayAddress guesser{relay.port, std::nullopt, "127.0.0.5"};
  const RelayAddress team{relay.port, std::nullopt, "127.0.0.6"};
  constexpr int flood = 200;
  std::map<unsigned, int> answers;
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < flood; ++attempt) {
    RelayPeer peer(io, guesser);
    ++answers[peer.open(agentTarget("guess-" + std::to_string(attempt) + "-of-a-guesser", "serial-g"))];
  }
  // The threshold's worth of 401s, then 429 whatever the token, the team's included.
  EXPECT_EQ(answers[401], 20) << answers[429];
  EXPECT_EQ(answers[429], flood - 20);
  EXPECT_EQ(RelayPeer(io, guesser).open(agentTarget(teamToken, "serial-g")), 429u);
  RelayPeer agent(io, team);
  EXPECT_EQ(agent.open(agentTarget(teamToken, "serial-t")), 101u);

  const auto metrics = httpGet(relay.adminPort, "/metrics").body;
  EXPECT_NE(metrics.find("varnwick_relay_addresses_locked 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("varnwick_relay_refusals_total{reason=\"wrong-token-lock\"} " +
                         std::to_string(flood - 19)),
            std::string::npos)
      << metrics;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string log = relay.log();
  const auto guesserLines = linesWith(log, {"event=upgrade-refused", "127.0.0.5"});
  // Within the first 10 s: the first 401 and the first 429, written at once; the rest is counted.
  if (elapsed < 9s) EXPECT_LE(guesserLines.size(), 2u) << log;
  const int status = relay.process->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(countsOf(linesWith(relay.log(), {"event=upgrade-refused", "127.0.0.5"})), std::size_t{flood + 1})
      << relay.log();
}

TEST(Admission, NewcomersEvictTheOldestUnfinishedConnectionNeverAnEstablishedOne) {
  using relay_server::ConnectionLimiter;
  ConnectionLimiter limiter(
      {.total = 10, .perAddress = 0, .perToken = 10, .handshakePercent = 50, .minHandshakes = 2});
  ASSERT_EQ(limiter.handshakeRoom(), 5u);
  std::vector<ConnectionLimiter::Slot> slots;
  std::vector<int> evicted;
  const auto admit = [&](int id) {
    auto slot = limiter.admitAddress(asio::ip::make_address("127.0.0.1"));
    if (!slot) return false;
    limiter.onEvict(*slot, [&evicted, id] { evicted.push_back(id); });
    slots.push_back(std::move(*slot));
    return true;
  };
  // Four finish their handshake: established, they are never evicted.
  for (int id = 0; id < 4; ++id) {
    ASSERT_TRUE(admit(id));
    ASSERT_TRUE(limiter.finished(slots.back()));
  }
  // Five unfinished fill their share; each further one evicts the oldest unfinished.
  for (int id = 4; id < 12; ++id) ASSERT_TRUE(admit(id));
  EXPECT_EQ(evicted, (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(limiter.unfinished(), 5u);
  // An evicted connection that finishes all the same is told it is gone.
  EXPECT_FALSE(limiter.finished(slots[4]));
  // Under pressure the handshake time-out shrinks, to a tenth at the most.
  EXPECT_EQ(limiter.handshakeTimeout(std::chrono::milliseconds(10'000)), std::chrono::milliseconds(1000));
  // With the total full of established connections, a newcomer is refused, not let in.
  slots.erase(slots.begin() + 4, slots.end());
  for (int id = 12; id < 18; ++id) {
    ASSERT_TRUE(admit(id));
    ASSERT_TRUE(limiter.finished(slots.back()));
  }
  EXPECT_FALSE(admit(18));
  EXPECT_EQ(evicted.size(), 3u);
}

TEST(Admission, ConnectionsThatGotFurtherAreEvictedLater) {
  using relay_server::ConnectionLimiter;
  using Stage = ConnectionLimiter::Stage;
  // Oldest first: one through TLS, one in the middle of it, one whose ClientHello is still
  // coming, one that never spoke; then newcomers that finish at once evict them one by one.
  // While the one that never spoke is a newcomer itself, the one still sending goes first.
  const struct {
    std::chrono::milliseconds newcomerGrace;
    std::vector<int> evicted;
  } cases[] = {{0ms, {3, 2, 1, 0}}, {1h, {2, 3, 1, 0}}};
  for (const auto& expected : cases) {
    ConnectionLimiter limiter({.total = 10,
                               .perAddress = 0,
                               .perToken = 10,
                               .handshakePercent = 40,
                               .minHandshakes = 4,
                               .newcomerGrace = expected.newcomerGrace});
    std::vector<ConnectionLimiter::Slot> slots;
    std::vector<int> evicted;
    const auto admit = [&](int id, std::optional<Stage> stage) {
      auto slot = limiter.admitAddress(asio::ip::make_address("127.0.0.1"));
      ASSERT_TRUE(slot);
      limiter.onEvict(*slot, [&evicted, id] { evicted.push_back(id); });
      if (stage) limiter.advance(*slot, *stage);
      slots.push_back(std::move(*slot));
    };
    admit(0, Stage::encrypted);
    admit(1, Stage::hello);
    admit(2, Stage::speaking);
    admit(3, std::nullopt);
    for (int id = 4; id < 8; ++id) admit(id, Stage::encrypted);
    EXPECT_EQ(evicted, expected.evicted) << expected.newcomerGrace.count();
  }
}

TEST(MemoryReturn, TrimsOnceABurstHasEndedNeverUnderASteadyLoad) {
  relay_server::MemoryReturn memory;
  for (std::size_t open : {100, 120, 90, 110, 100}) EXPECT_FALSE(memory.observe(open)) << open;
  EXPECT_FALSE(memory.observe(3000));
  EXPECT_FALSE(memory.observe(2000));
  EXPECT_TRUE(memory.observe(1200));
  EXPECT_FALSE(memory.observe(1100));
  EXPECT_TRUE(memory.observe(10));
}

TEST(Admission, IPv6ClientsShareTheLimitOfTheirSlash64) {
  relay_server::ConnectionLimiter limiter({.total = 100, .perAddress = 2, .perToken = 10});
  const auto first = limiter.admitAddress(asio::ip::make_address("2001:db8:1:2::1"));
  const auto second = limiter.admitAddress(asio::ip::make_address("2001:db8:1:2:ffff::7"));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limiter.admitAddress(asio::ip::make_address("2001:db8:1:2::99")));
  EXPECT_TRUE(limiter.admitAddress(asio::ip::make_address("2001:db8:1:3::1")));
}

// Silent TCP connections from many loopback addresses, twice the relay's limit.
struct SilentFlood {
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  SilentFlood(std::uint16_t port, std::size_t count, std::size_t addresses) {
    for (std::size_t index = 0; index < count; ++index) {
      asio::ip::tcp::socket socket(io);
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address("127.0.1." + std::to_string(1 + index % addresses)), 0});
      boost::system::error_code error;
      socket.connect({asio::ip::address_v4::loopback(), port}, error);
      if (!error) sockets.push_back(std::move(socket));
    }
  }
};

TEST(RelayFloods, AClientThatFinishesItsHandshakeGetsInThroughASilentFlood) {
  auto limits = testLimits();
  limits.connections = {
      .total = 40, .perAddress = 10, .perToken = 50, .handshakePercent = 50, .minHandshakes = 4};
  RelayFixture relay(true, limits);
  auto agent = relay.registerDevice(alphaToken, "serial-f");
  SilentFlood flood(relay.address().port, 2 * limits.connections.total, 20);
  ASSERT_EQ(flood.sockets.size(), 2 * limits.connections.total);
  ASSERT_TRUE(eventually([&] { return relay.server().openConnections() <= limits.connections.total; }));
  // The agent, established before the flood, still serves; a new client and device get in.
  auto tunnel = relay.openTunnel(agent, alphaToken, "serial-f");
  tunnel.client->sendBinary("ping through the flood");
  const auto echoed = tunnel.device->receive();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "ping through the flood");
  const auto metrics = httpGet(relay.adminPort(), "/metrics").body;
  EXPECT_EQ(metrics.find("varnwick_relay_handshakes_evicted_total 0\n"), std::string::npos) << metrics;
}

// A TLS client driven step by step, on a non-blocking socket: it can stop in the middle of its
// handshake, as a client on a slow link seems to the relay.
struct SteppedTlsClient {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* session = nullptr;
  RawRelayClient raw;

  SteppedTlsClient(const std::string& from, std::uint16_t port) : raw(from, port) {
    session = SSL_new(context);
    SSL_set_fd(session, raw.socket.native_handle());
    raw.socket.non_blocking(true);
  }
  ~SteppedTlsClient() {
    SSL_free(session);
    SSL_CTX_free(context);
  }
  // Runs the handshake until it is done (true) or it fails or the relay is silent for 10 s.
  // `untilAnswered`: stops instead as soon as the relay's first flight has arrived.
  bool handshake(bool untilAnswered = false) {
    for (;;) {
      const int done = SSL_connect(session);
      if (done == 1) return true;
      const int error = SSL_get_error(session, done);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      pollfd ready{raw.socket.native_handle(),
                   static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&ready, 1, 10'000) != 1) return false;
      if (untilAnswered && error == SSL_ERROR_WANT_READ) return true;
    }
  }
  // The status line of the relay's answer to `request`, sent once the handshake is done; ""
  // when the relay closed the connection.
  std::string answer(const std::string& request) {
    // A write to a connection the relay closed fails, rather than ending the test program.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    struct Restore {
      decltype(previous) handler;
      ~Restore() { std::signal(SIGPIPE, handler); }
    } const restore{previous};
    if (SSL_write(session, request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size()))
      return "";
    std::string text;
    char chunk[1024];
    while (text.find("\r\n") == std::string::npos) {
      const int count = SSL_read(session, chunk, sizeof chunk);
      if (count > 0) {
        text.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      const int error = SSL_get_error(session, count);
      pollfd ready{raw.socket.native_handle(), POLLIN, 0};
      if (error != SSL_ERROR_WANT_READ || ::poll(&ready, 1, 10'000) != 1) return text;
    }
    return text.substr(0, text.find("\r\n"));
  }
};

TEST(RelayFloods, AClientInItsTlsHandshakeOutlastsTricklingHellosThatCameAfterIt) {
  auto limits = testLimits();
  limits.connections = {
      .total = 40, .perAddress = 0, .perToken = 50, .handshakePercent = 10, .minHandshakes = 4};
  RelayFixture relay(true, limits);
  SteppedTlsClient client("127.0.0.250", relay.address().port);
  // The relay has read the whole ClientHello and answered it; the client is slow to go on.
  ASSERT_TRUE(client.handshake(true));
  // Three times the share of unfinished connections, each with a ClientHello begun: every one
  // beyond the share evicts an unfinished connection.
  // The first bytes of a ClientHello, never finished: what a trickling flood sends.
  const auto hello = clientHello();
  ASSERT_GE(hello.size(), 20u);
  std::vector<std::unique_ptr<RawRelayClient>> trickling;
  for (int index = 0; index < 12; ++index) {
    trickling.push_back(
        std::make_unique<RawRelayClient>("127.0.1." + std::to_string(1 + index), relay.address().port));
    trickling.back()->send(hello.substr(0, 20));
  }
  ASSERT_TRUE(eventually([&] {
    return httpGet(relay.adminPort(), "/metrics").body.find("varnwick_relay_handshakes_evicted_total 9\n") !=
           std::string::npos;
  }));
  // The evicted were all trickling: the client finishes and is let in.
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(client.answer("GET /?role=agent&deviceId=serial-t&token=" + encodeValue(alphaToken) +
                          " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols");
}

// Descriptors open in this process: the relay's and the test's own sockets alike.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

asio::ip::tcp::socket adminConnection(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  return socket;
}

TEST(AdminBounds, IdleConnectionsTakeNoMoreThanItsCapAndThePublicPortServesOn) {
  relay_server::AdminLimits admin{.maxConnections = 4, .readTimeout = 300ms, .writeTimeout = 300ms};
  RelayFixture relay(false, testLimits(), {}, admin);
  asio::io_context io;
  asio::ip::tcp::socket first(io);
  first.open(asio::ip::tcp::v4());  // the io_context's own descriptors come with its first socket
  const std::size_t before = openDescriptors();
  std::vector<asio::ip::tcp::socket> idle;
  idle.reserve(60);
  for (int index = 0; index < 60; ++index) idle.push_back(adminConnection(io, relay.adminPort()));
  // The relay holds at most its cap of them at any moment; the rest wait in the kernel's queue.
  std::size_t most = 0;
  const auto deadline = std::chrono::steady_clock::now() + 700ms;
  while (std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, openDescriptors() - before - idle.size());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most, admin.maxConnections) << "relay-side admin descriptors";
  EXPECT_GE(most, 1u);
  auto agent = relay.registerDevice(alphaToken, "serial-admin");
  EXPECT_NE(agent.port, 0);
  idle.clear();
  // Once the idle ones have gone (their time to send a request ran out), a scrape is answered.
  EXPECT_TRUE(eventually([&] { return httpGet(relay.adminPort(), "/metrics").status == 200; }));
}

TEST(AdminBounds, AClientThatPipelinesAndNeverReadsIsDroppedAfterTheWriteTimeOut) {
  relay_server::AdminLimits admin{.maxConnections = 4, .readTimeout = 30s, .writeTimeout = 300ms};
  RelayFixture relay(false, testLimits(), {}, admin);
  asio::io_context io;
  asio::ip::tcp::socket stalled(io);
  stalled.open(asio::ip::tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  const std::size_t base = openDescriptors();
  stalled.connect({asio::ip::address_v4::loopback(), relay.adminPort()});
  // The relay's socket, once it has accepted.
  ASSERT_TRUE(eventually([&] { return openDescriptors() == base + 1; }, 2s)) << openDescriptors() - base;
  const std::size_t before = base + 1;
  std::string requests;
  for (int index = 0; index < 4000; ++index) requests += "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n";
  stalled.non_blocking(true);
  boost::system::error_code error;
  std::size_t sent = 0;
  const auto started = std::chrono::steady_clock::now();
  // Sends what the relay takes, never reading an answer, until the relay lets the connection go:
  // its descriptor closes (the test's own stays).
  const bool dropped = eventually(
      [&] {
        if (sent < requests.size())
          sent += stalled.write_some(asio::buffer(requests.data() + sent, requests.size() - sent), error);
        return openDescriptors() < before;
      },
      5s);
  EXPECT_TRUE(dropped) << "sent " << sent;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(DescriptorBudget, ALowOpenFilesLimitLowersMaxConnectionsSoThatAcceptNeverFails) {
  TestPki pki;
  const std::string token = "budget-team-token-0001";
  std::ofstream(pki.folder() / "tokens") << token << "\n";
  // The limit is set for the relay alone, by util-linux's prlimit.
  ProgramProcess relay("/usr/bin/prlimit",
                       {"--nofile=200:200", VARNWICK_RELAY_PROGRAM, "--plain", "--listen", "127.0.0.1:0",
                        "--tokens", (pki.folder() / "tokens").string(), "--threads", "1", "--admin",
                        "127.0.0.1:0", "--max-per-address", "0", "--ports", "41500-41509"});
  std::smatch listening;
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = relay.standardError();
    return std::regex_search(log, listening, std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+))"));
  })) << log;
  EXPECT_NE(
      log.find("event=limits-lowered reason=\"--max-connections 4096 lowered to 104: the open-files limit is "
               "200 (admin connections 32, reserve 64)\""),
      std::string::npos)
      << log;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening[1]));
  SilentFlood flood(port, 260, 30);
  asio::io_context io;
  RelayPeer agent(io, RelayAddress{port, std::nullopt, "127.0.0.7"});
  EXPECT_EQ(agent.open(agentTarget(token, "serial-b")), 101u);
  const int status = relay.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(relay.standardError().find("accept-failed"), std::string::npos) << relay.standardError();
}

}  // namespace
}  // namespace varnwick::testing
