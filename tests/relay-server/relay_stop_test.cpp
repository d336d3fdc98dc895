// The relay's stop, asked for at many moments of busy tunnels' lives: while agents register,
// while tunnels are asked for, while adb-agent connections move to their tunnel's worker, while
// bytes flow and while tunnels end, alone or right behind a drain or a reload. Every stop must
// end every connection and every worker.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "base/coroutine.hpp"
#include "relay-server/server/relay_server.hpp"
#include "relay-server/transport/server_tls.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using relay_server::RelayConfig;
using relay_server::RelayServer;
using relay_server::TokenList;
const std::string deviceId = "serial-a";

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Traffic on its own thread: one agent whose device side echoes every tunnel, and clients that
// open tunnels back to back, each carrying a few messages, until the relay is gone. It counts
// its steps (an upgrade, a tunnel-open, a message there and back) so that a test can pick the
// moment of its stop by the traffic's progress rather than by the clock.
class TunnelTraffic {
 public:
  TunnelTraffic(std::uint16_t relayPort, asio::ssl::context* tls, int clients, unsigned seed)
      : relayPort_(relayPort), tls_(tls), seed_(seed) {
    if (tls_ != nullptr) {
      asio::co_spawn(io_, runAgent<TlsStream>(clients), asio::detached);
    } else {
      asio::co_spawn(io_, runAgent<PlainStream>(clients), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TunnelTraffic() {
    io_.stop();
    thread_.join();
  }
  TunnelTraffic(const TunnelTraffic&) = delete;
  TunnelTraffic& operator=(const TunnelTraffic&) = delete;

  // False when the traffic had not taken `count` steps within `timeout`.
  bool waitForSteps(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return stepped_.wait_for(lock, timeout, [&] { return steps_ >= count; });
  }
  int corruptEchoes() const { return corruptEchoes_; }

 private:
  void step() {
    {
      std::lock_guard guard(mutex_);
      ++steps_;
    }
    stepped_.notify_all();
  }

  template <class Stream>
  Stream newStream() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return Stream(io_, *tls_);
    } else {
      return Stream(io_);
    }
  }

  // Connects and upgrades at `target`; false when the relay is not there or refuses.
  template <class Stream>
  asio::awaitable<bool> upgrade(Stream& ws, const std::string& target) {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(5s);
    auto [connectError] = co_await lowest.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), relayPort_), awaitTuple);
    if (connectError) co_return false;
    // As the program's connections: without it, each echo would wait out a delayed acknowledgement.
    lowest.socket().set_option(tcp::no_delay(true), connectError);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
      auto [handshakeError] =
          co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, awaitTuple);
      if (handshakeError) co_return false;
    }
    auto [upgradeError] = co_await ws.async_handshake("localhost", target, awaitTuple);
    lowest.expires_never();
    co_return !upgradeError;
  }

  template <class Stream>
  asio::awaitable<void> runAgent(int clients) {
    auto ws = newStream<Stream>();
    if (!co_await upgrade(ws, agentTarget(alphaToken, deviceId))) co_return;
    ws.text(true);
    const std::string registration =
        nlohmann::json{{"deviceId", deviceId}, {"model", "Pixel 7"}, {"type", "register"}}.dump();
    if (auto [error, size] = co_await ws.async_write(asio::buffer(registration), awaitTuple); error)
      co_return;
    beast::flat_buffer buffer;
    if (auto [error, size] = co_await ws.async_read(buffer, awaitTuple); error) co_return;
    const auto ack = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!ack.contains("remotePort")) co_return;
    const auto port = ack["remotePort"].get<std::uint16_t>();
    step();
    for (int client = 0; client < clients; ++client) {
      asio::co_spawn(io_, runClient<Stream>(port, seed_ + static_cast<unsigned>(client)), asio::detached);
    }
    for (;;) {
      buffer.clear();
      if (auto [error, size] = co_await ws.async_read(buffer, awaitTuple); error) co_return;
      const auto open = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!open.contains("connId")) continue;
      step();
      asio::co_spawn(io_, runDevice<Stream>(open["connId"].get<std::string>()), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> runDevice(std::string connId) {
    auto ws = newStream<Stream>();
    if (!co_await upgrade(ws, deviceTarget(alphaToken, deviceId, connId))) co_return;
    step();
    ws.binary(true);
    beast::flat_buffer buffer;
    for (;;) {
      if (auto [error, size] = co_await ws.async_read(buffer, awaitTuple); error) co_return;
      if (auto [error, size] = co_await ws.async_write(buffer.data(), awaitTuple); error) co_return;
      buffer.clear();
    }
  }

  // Tunnel after tunnel, each ended by dropping the connection as the program does.
  template <class Stream>
  asio::awaitable<void> runClient(std::uint16_t port, unsigned seed) {
    std::mt19937 random(seed);
    for (;;) {
      auto ws = newStream<Stream>();
      if (!co_await upgrade(ws, clientTarget(alphaToken, port))) {
        if (!beast::get_lowest_layer(ws).socket().is_open()) co_return;  // the relay is gone
        continue;
      }
      step();
      ws.binary(true);
      const int messages = std::uniform_int_distribution<int>(0, 3)(random);
      for (int index = 0; index < messages; ++index) {
        const auto sent = randomBytes(std::uniform_int_distribution<std::size_t>(1, 64 * 1024)(random));
        if (auto [error, size] = co_await ws.async_write(asio::buffer(sent), awaitTuple); error) break;
        beast::flat_buffer buffer;
        if (auto [error, size] = co_await ws.async_read(buffer, awaitTuple); error) break;
        if (beast::buffers_to_string(buffer.data()) != sent) ++corruptEchoes_;
        step();
      }
      beast::get_lowest_layer(ws).close();
    }
  }

  asio::io_context io_;
  std::uint16_t relayPort_;
  asio::ssl::context* tls_;
  unsigned seed_;
  std::atomic<int> corruptEchoes_{0};
  std::mutex mutex_;
  std::condition_variable stepped_;
  std::uint64_t steps_ = 0;
  std::thread thread_;
};

struct StopCase {
  std::string name;
  bool tls = false;
  int rounds = 0;
};

void PrintTo(const StopCase& stopCase, std::ostream* out) {
  *out << stopCase.name << " (" << stopCase.rounds << " stops)";
}

class RelayStopTest : public ::testing::TestWithParam<StopCase> {};

struct BeforeStop {
  const char* name;
  void (*operation)(RelayServer& server);
};

const BeforeStop beforeStop[] = {
    {"nothing else", [](RelayServer&) {}},
    {"a drain", [](RelayServer& server) { server.drain(); }},
    {"a reload that keeps the token",
     [](RelayServer& server) {
       server.replaceTokens(TokenList::fromTokens({alphaToken, betaToken}));
     }},
    {"a reload that removes the token",
     [](RelayServer& server) { server.replaceTokens(TokenList::fromTokens({betaToken})); }},
};

TEST_P(RelayStopTest, EndsEveryConnectionAndWorkerWhateverMomentItComesAt) {
  std::unique_ptr<TestPki> pki;
  std::shared_ptr<asio::ssl::context> serverTls;
  std::optional<asio::ssl::context> clientTls;
  if (GetParam().tls) {
    pki = std::make_unique<TestPki>();
    const auto issued = pki->issue();
    serverTls = required(relay_server::loadServerTls(issued.certificateFile, issued.keyFile));
    clientTls.emplace(asio::ssl::context::tls_client);
    clientTls->load_verify_file(pki->caFile().string());
    clientTls->set_verify_mode(asio::ssl::verify_peer);
  }
  std::mt19937 random(20261214);
  for (int round = 0; round < GetParam().rounds; ++round) {
    RelayConfig config;
    config.listen = {asio::ip::address_v4::loopback(), 0};
    config.ports = {40000, 40009};
    config.threads = 3;
    config.limits = testLimits();
    // The refusal log's timer completes every millisecond, so stops meet it at every stage.
    config.refusalFlushPeriod = 1ms;
    config.stopGrace = 3s;
    RelayServer server(config, TokenList::fromTokens({alphaToken}), serverTls);
    const auto port = required(server.open()).port();
    server.start();

    TunnelTraffic traffic(port, clientTls ? &*clientTls : nullptr, 4, static_cast<unsigned>(round) * 16);
    const auto moment = std::uniform_int_distribution<std::uint64_t>(0, 40)(random);
    ASSERT_TRUE(traffic.waitForSteps(moment, 20s))
        << "round " << round << ": the traffic stalled before step " << moment;

    // Some stops come right behind a drain or a reload, whose own work on the connections is
    // still under way on the workers then.
    const auto& before = beforeStop[static_cast<std::size_t>(round) % std::size(beforeStop)];
    before.operation(server);
    const auto asked = std::chrono::steady_clock::now();
    server.stop();
    server.wait();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(server.stopWasForced())
        << "round " << round << ": a stop after " << moment << " steps of traffic and " << before.name
        << " left a worker with work";
    EXPECT_LT(took, 2s) << "round " << round;
    EXPECT_EQ(traffic.corruptEchoes(), 0) << "round " << round;
  }
}

// Under ThreadSanitizer every step costs several times more; a quarter of the stops still meets
// every stage of the traffic, each of them checked for races.
#ifdef __SANITIZE_THREAD__
constexpr int roundsDivisor = 4;
#else
constexpr int roundsDivisor = 1;
#endif

INSTANTIATE_TEST_SUITE_P(Transports, RelayStopTest,
                         ::testing::Values(StopCase{"Plain", false, 200 / roundsDivisor},
                                           StopCase{"Tls", true, 100 / roundsDivisor}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnwick::testing
