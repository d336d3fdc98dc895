#include "relay/stream_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "relay/relay_endpoint.hpp"
#include "tests/relay/client_loop.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// The local end of the tunnel's TCP stream (the ADB client or server), driven from the test.
class LocalPeer {
 public:
  tcp::socket& socket() { return socket_; }

  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads exactly `size` bytes, or whatever came before the end or the time-out.
  std::string read(std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    awaitWithin(timeout, [&](auto done) {
      asio::async_read(socket_, asio::buffer(bytes), [&, done](error_code, std::size_t count) {
        got = count;
        done();
      });
    });
    bytes.resize(got);
    return bytes;
  }

  // True when the next read finds the end of the stream (and no more bytes).
  bool readsEndOfStream(std::chrono::milliseconds timeout = 10s) {
    char byte = 0;
    error_code result = asio::error::timed_out;
    awaitWithin(timeout, [&](auto done) {
      socket_.async_read_some(asio::buffer(&byte, 1), [&, done](error_code error, std::size_t) {
        result = error;
        done();
      });
    });
    return result == asio::error::eof;
  }

 private:
  template <class Start>
  void awaitWithin(std::chrono::milliseconds timeout, Start start) {
    bool finished = false;
    io_.restart();
    start([&finished] { finished = true; });
    io_.run_for(timeout);
    if (!finished) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
};

// One tunnel: a local TCP connection bridged to a scripted relay peer.
class Bridge : public ::testing::Test {
 protected:
  void start(const testing::PeerScript& script = {}) {
    peer.emplace(certificate, script);
    tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    local.socket().connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    finished =
        loop.start(tunnel(std::move(accepted), adbClientUrl(RelayEndpoint(peer->host()), 5555, "t"), ended));
    relay = peer->nextConnection();
    ASSERT_TRUE(relay) << "the bridge did not reach the relay";
  }

  // As the tunnels use it: connect, bridge, note the end (where they log), release.
  static asio::awaitable<void> tunnel(tcp::socket socket, std::string url, std::atomic<bool>& ended) {
    auto connection = co_await connectRelay(std::move(url));
    if (!connection) throw std::runtime_error(connection.error().text);
    StreamBridge bridge(std::move(socket), std::move(*connection));
    co_await bridge.run();
    ended = true;
    bridge.release();
  }

  bool bridgeEnds() {
    if (finished.wait_for(10s) != std::future_status::ready) return false;
    finished.get();
    return ended;
  }

  bool stillBridging() { return finished.wait_for(0s) != std::future_status::ready; }

  // The relay saw its connection drop: no close frame and no TLS close notification.
  void expectRelayDroppedSilently() {
    ASSERT_TRUE(relay->waitForEnd());
    EXPECT_FALSE(relay->closeFrameReceived());
    EXPECT_EQ(relay->endReason(), "stream truncated");
  }

  // Bytes both ways, so every ending below interrupts a tunnel that was carrying data.
  void exchangeGreetings() {
    local.write("host:version");
    const auto messages = relay->binaryMessages(12);
    std::string joined;
    for (const auto& each : messages) joined += each;
    EXPECT_EQ(joined, "host:version");
    ASSERT_TRUE(relay->sendBinary("OKAY0004001f"));
    EXPECT_EQ(local.read(12), "OKAY0004001f");
  }

  testing::TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  testing::ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  testing::ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  std::optional<testing::ScriptedRelayPeer> peer;
  testing::ClientLoop loop;
  LocalPeer local;
  std::atomic<bool> ended{false};
  std::future<void> finished;
  std::shared_ptr<testing::PeerConnection> relay;
};

enum class Ending { localHalfClose, localReset, relayText, relayPing, relayClose, relayDrop };

std::string nameOf(Ending ending) {
  switch (ending) {
    case Ending::localHalfClose:
      return "LocalHalfClose";
    case Ending::localReset:
      return "LocalReset";
    case Ending::relayText:
      return "RelayText";
    case Ending::relayPing:
      return "RelayPing";
    case Ending::relayClose:
      return "RelayClose";
    case Ending::relayDrop:
      return "RelayDrop";
  }
  return "Unknown";
}

class BridgeEnding : public Bridge, public ::testing::WithParamInterface<Ending> {};

// The side that did not end stays silent, so its pending read must be abandoned for the
// bridge to end at all.
TEST_P(BridgeEnding, EndsBothSidesWithoutACloseFrame) {
  start();
  exchangeGreetings();
  const Ending ending = GetParam();
  switch (ending) {
    case Ending::localHalfClose:
      local.socket().shutdown(tcp::socket::shutdown_send);
      break;
    case Ending::localReset:
      local.socket().set_option(asio::socket_base::linger(true, 0));
      local.socket().close();
      break;
    case Ending::relayText:
      relay->sendText(R"({"type":"bye"})");
      break;
    case Ending::relayPing:
      relay->sendPing("ping");
      break;
    case Ending::relayClose:
      relay->sendClose();
      break;
    case Ending::relayDrop:
      relay->drop();
      break;
  }
  ASSERT_TRUE(bridgeEnds());

  if (ending != Ending::localReset) {
    EXPECT_TRUE(local.readsEndOfStream());
  }
  if (ending == Ending::relayDrop) {
    EXPECT_FALSE(relay->closeFrameReceived());
  } else {
    expectRelayDroppedSilently();
  }
  // Nothing but the greeting ever went to the relay: no message for the ending itself.
  const auto extra = relay->nextMessage(0ms);
  EXPECT_FALSE(extra && extra->kind != testing::PeerMessageKind::pong) << static_cast<int>(extra->kind);
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, BridgeEnding,
                         ::testing::Values(Ending::localHalfClose, Ending::localReset, Ending::relayText,
                                           Ending::relayPing, Ending::relayClose, Ending::relayDrop),
                         [](const auto& info) { return nameOf(info.param); });

TEST_F(Bridge, SplitsALargeLocalWriteIntoMessagesOfAtMost16KiB) {
  start();
  const std::string data = pattern(40'000, 7);
  local.write(data);
  const auto messages = relay->binaryMessages(data.size());
  std::string joined;
  for (const auto& each : messages) {
    EXPECT_LE(each.size(), StreamBridge::chunkBytes);
    EXPECT_FALSE(each.empty());
    joined += each;
  }
  EXPECT_GE(messages.size(), 3u);
  EXPECT_EQ(joined, data);
  EXPECT_TRUE(stillBridging());
  local.socket().shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(bridgeEnds());
}

TEST_F(Bridge, WritesAOneMebibyteRelayMessageWholeAndInOrder) {
  start();
  const std::string big = pattern(1024 * 1024, 3);
  ASSERT_TRUE(relay->sendBinary(big));
  ASSERT_TRUE(relay->sendBinary("next"));
  EXPECT_EQ(local.read(big.size()), big);
  EXPECT_EQ(local.read(4), "next");
  EXPECT_TRUE(stillBridging());
  relay->drop();
  EXPECT_TRUE(bridgeEnds());
}

// A proxy in front of the relay may send the upgrade answer and the first message as one TLS
// record: the message is read along with the answer and must still reach the local side.
TEST_F(Bridge, PassesOnAMessageThatCameWithTheUpgradeAnswer) {
  testing::PeerScript script;
  script.messageWithUpgrade = "OKAY0004001f";
  start(script);
  EXPECT_EQ(local.read(12, 5s), "OKAY0004001f");
}

TEST_F(Bridge, PassesOverAnEmptyRelayMessage) {
  start();
  ASSERT_TRUE(relay->sendBinary(""));
  ASSERT_TRUE(relay->sendBinary("after"));
  // Had the empty message written anything or ended the loop, these would not be the next bytes.
  EXPECT_EQ(local.read(5), "after");
  EXPECT_TRUE(stillBridging());
  local.socket().shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(bridgeEnds());
  expectRelayDroppedSilently();
}

TEST_F(Bridge, EndsWhileASendToTheRelayIsStuck) {
  // The relay reads nothing. Once the local side cannot write any more, every buffer between
  // is full and the bridge is waiting in a send to the relay that cannot finish.
  testing::PeerScript script;
  script.readMessages = false;
  start(script);
  local.socket().non_blocking(true);
  const std::string chunk(64 * 1024, 'z');
  std::size_t written = 0;
  error_code error;
  while (!error && written < 512u * 1024 * 1024)
    written += local.socket().write_some(asio::buffer(chunk), error);
  ASSERT_EQ(error, asio::error::would_block);

  ASSERT_TRUE(relay->sendText(R"({"type":"bye"})"));
  EXPECT_TRUE(bridgeEnds());
  relay->startReading();
  expectRelayDroppedSilently();
}

}  // namespace
}  // namespace varnwick::relay
