// A tunnel run from its plan, against a scripted relay and a loopback stand-in for its local
// side: the role's own lines, in order, for each step where a tunnel can end, no line where the
// role gives none, and what each ending leaves behind on both sides.
#include "relay/tunnel_launcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/coroutine.hpp"
#include "relay/tunnel_stream.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Where a tunnel is made to end.
enum class EndAt { relay, local, opening, bridge };

struct Ending {
  EndAt at;
  std::vector<std::string> lines;  // what the tunnel logs, in order
};

std::string nameOf(EndAt at) {
  switch (at) {
    case EndAt::relay:
      return "Relay";
    case EndAt::local:
      return "LocalSide";
    case EndAt::opening:
      return "Opening";
    case EndAt::bridge:
      return "Bridge";
  }
  return "";
}

// Names the case in test listings, rather than dumping the bytes of its pointers.
void PrintTo(const Ending& ending, std::ostream* out) { *out << nameOf(ending.at); }

class PlannedTunnel : public ::testing::TestWithParam<Ending> {
 protected:
  PlannedTunnel() : local(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // The plan of a role whose every line is its own, the two "connected" lines left empty.
  TunnelPlan plan(const std::string& relayHost, EndAt at) {
    TunnelPlan plan;
    plan.url = adbClientUrl(RelayEndpoint(relayHost), 5555, "launcher-test-token");
    const auto localEnd = at == EndAt::local ? tcp::endpoint(asio::ip::address_v4::loopback(), closedPort())
                                             : local.local_endpoint();
    plan.openLocal = [localEnd](asio::any_io_executor executor) -> asio::awaitable<Result<tcp::socket>> {
      tcp::socket socket(executor);
      auto [error] = co_await socket.async_connect(localEnd, awaitTuple);
      if (error) co_return ErrorText{"refused"};
      co_return std::move(socket);
    };
    if (at == EndAt::opening) {
      plan.opening = [](RelayConnection&,
                        tcp::socket&) -> asio::awaitable<std::optional<StreamBridge::Resume>> {
        co_return std::nullopt;
      };
    } else if (at == EndAt::bridge) {
      // The role reads the first message itself, then the bridge carries on from there.
      plan.opening = [](RelayConnection& relay,
                        tcp::socket&) -> asio::awaitable<std::optional<StreamBridge::Resume>> {
        TunnelStream stream(relay);
        std::string first;
        if (!stream.usable() || !co_await stream.receive(first) || first != "hello") co_return std::nullopt;
        co_return stream.handOver();
      };
    }
    plan.lines = {.relayFailed = "relay failed: ",
                  .relayConnected = {},
                  .localFailed = "local failed: ",
                  .localConnected = "both sides stand",
                  .closed = "closed",
                  .failed = "failed: ",
                  .noThread = "no thread: "};
    plan.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      logged.push_back(line);
    };
    return plan;
  }

  // A port where nothing listens.
  std::uint16_t closedPort() {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return gone.local_endpoint().port();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return logged;
  }

  testing::TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  testing::ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  testing::ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  testing::ScriptedRelayPeer peer{certificate};
  asio::io_context io;
  tcp::acceptor local;
  std::mutex mutex;
  std::vector<std::string> logged;
};

TEST_P(PlannedTunnel, LogsTheRolesLinesForEachStepAndLeavesNothingOpen) {
  const auto at = GetParam().at;
  const std::string relayHost =
      at == EndAt::relay ? "127.0.0.1:" + std::to_string(closedPort()) : peer.host();
  std::thread tunnel(runTunnel, plan(relayHost, at), std::nullopt);

  std::shared_ptr<testing::PeerConnection> relay;
  if (at != EndAt::relay) {
    relay = peer.nextConnection();
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->target(), "/?role=adb-client&port=5555&token=launcher-test-token");
  }
  std::optional<tcp::socket> server;
  if (at == EndAt::opening || at == EndAt::bridge) server.emplace(local.accept());
  if (at == EndAt::bridge) {
    ASSERT_TRUE(relay->sendBinary("hello"));
    ASSERT_TRUE(relay->sendBinary("carried"));
    std::string carried(7, '\0');
    asio::read(*server, asio::buffer(carried));
    EXPECT_EQ(carried, "carried") << "the bridge did not go on from where the opening left";
    server->shutdown(tcp::socket::shutdown_both);
  }
  tunnel.join();

  const auto& expected = GetParam().lines;
  const auto got = lines();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(got[i].starts_with(expected[i])) << got[i];
  if (relay) {
    // Every ending drops the relay connection: no close frame.
    EXPECT_TRUE(relay->waitForEnd());
    EXPECT_FALSE(relay->closeFrameReceived());
  }
  if (at == EndAt::opening) {
    // The local side is released as the bridge releases it: it reads the end of the stream.
    char byte = 0;
    boost::system::error_code error;
    server->read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, PlannedTunnel,
                         ::testing::Values(Ending{EndAt::relay, {"relay failed: IO error: "}},
                                           Ending{EndAt::local, {"local failed: refused"}},
                                           Ending{EndAt::opening, {"both sides stand", "closed"}},
                                           Ending{EndAt::bridge, {"both sides stand", "closed"}}),
                         [](const auto& info) { return nameOf(info.param.at); });

}  // namespace
}  // namespace varnwick::relay
