// Connections opened ahead of their tunnel: the tunnel sends only its upgrade, the relay sees the
// same request as from a new connection, and a connection that can no longer be trusted or used
// is left for a new one, so that the tunnel learns only what a new connection would tell it. The
// spare of a role: handed over, replaced, closed unused after its time and when its role stops;
// a spare kept while links are up: opened only then, renewed inside the relay's time for the
// upgrade, and spaced out when the relay closes it sooner.
#include "relay/spare_tunnels.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>

#include "relay/relay_endpoint.hpp"
#include "tests/relay/client_loop.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/tcp_forwarder.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ClientLoop;
using testing::PeerScript;
using testing::ScopedEnvironment;
using testing::ScriptedRelayPeer;
using testing::TcpForwarder;
using testing::TestPki;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// The relay as the program reaches it: a forwarder on a port of its own that counts the TCP
// connections made, in front of a scripted relay that can be replaced behind it.
class ReadyConnections : public ::testing::Test {
 protected:
  // A CA file written only just now is read again at every connection, which would leave every
  // connection opened ahead unused; one installed long ago is read once.
  ReadyConnections() {
    std::filesystem::last_write_time(pki.caFile(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }

  RelayEndpoint endpoint() const { return RelayEndpoint("127.0.0.1:" + std::to_string(frontPort)); }
  std::string url() const { return adbClientUrl(endpoint(), 40001, "a&b"); }

  // Opens a connection ahead on the client loop; the error text, or "opened".
  std::string openReady() {
    return loop.run([this]() -> asio::awaitable<std::string> {
      ready.emplace(co_await asio::this_coro::executor);
      auto opened = co_await openAhead(*ready, endpoint());
      co_return opened ? std::string("opened") : opened.error().text;
    }());
  }

  // Connects `url` on the connection opened ahead, and sends a text on it; the error text, or
  // "connected".
  std::string useReady() {
    return loop.run([this]() -> asio::awaitable<std::string> {
      auto connection = co_await connectRelayOn(url(), std::move(*ready));
      ready.reset();
      if (!connection) co_return connection.error().text;
      if (!co_await connection->sendText("carried")) co_return "not sent";
      co_return "connected";
    }());
  }

  std::string connectNew() {
    return loop.run([this]() -> asio::awaitable<std::string> {
      auto connection = co_await connectRelay(url());
      co_return connection ? std::string("connected") : connection.error().text;
    }());
  }

  // Replaces the relay behind the front (a restart: new process, new listening socket, every
  // connection of the old one gone) or removes it; the front's port stays.
  void restartRelay(bool comesBack) {
    front.reset();
    peer.reset();
    if (!comesBack) return;
    peer.emplace(certificate);
    front.emplace(frontPort, loopback(peer->port()));
  }

  TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  std::optional<ScriptedRelayPeer> peer{std::in_place, certificate};
  std::optional<TcpForwarder> front{std::in_place, 0, loopback(peer->port())};
  const std::uint16_t frontPort = front->port();
  ClientLoop loop;
  std::optional<ReadyConnection> ready;  // touched only on the loop
};

TEST_F(ReadyConnections, CarryTheSameUpgradeRequestAsANewConnectionOnTheirOwnTcpConnection) {
  ASSERT_EQ(openReady(), "opened");
  EXPECT_EQ(front->accepted(), 1);
  EXPECT_FALSE(peer->nextConnection(300ms)) << "an upgrade was sent ahead of its tunnel";

  ASSERT_EQ(useReady(), "connected");
  EXPECT_EQ(front->accepted(), 1) << "the tunnel opened a connection of its own";
  const auto ahead = peer->nextConnection();
  ASSERT_TRUE(ahead);
  const auto message = ahead->nextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "carried");

  ASSERT_EQ(connectNew(), "connected");
  const auto fresh = peer->nextConnection();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ahead->target(), "/?role=adb-client&port=40001&token=a%26b");
  EXPECT_EQ(ahead->target(), fresh->target());
  auto aheadHeaders = ahead->headers(), freshHeaders = fresh->headers();
  ASSERT_EQ(aheadHeaders.size(), 5u);
  ASSERT_EQ(freshHeaders.size(), 5u);
  // Everything alike but the random key.
  EXPECT_NE(aheadHeaders[4].second, freshHeaders[4].second);
  aheadHeaders[4].second = freshHeaders[4].second;
  EXPECT_EQ(aheadHeaders, freshHeaders);
}

// The tunnel learns only what a new connection would tell it now, and the ready one is left.
enum class Change { anchorsReread, caNoLongerTrusted, relayRestarted, relayGone };

std::string nameOf(Change change) {
  switch (change) {
    case Change::anchorsReread:
      return "AnchorsReadAgain";
    case Change::caNoLongerTrusted:
      return "CaNoLongerTrusted";
    case Change::relayRestarted:
      return "RelayRestarted";
    case Change::relayGone:
      return "RelayGone";
  }
  return "Unknown";
}
void PrintTo(Change change, std::ostream* out) { *out << nameOf(change); }

class ChangeAfterOpening : public ReadyConnections, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangeAfterOpening, LeavesTheReadyConnectionAndTellsWhatANewOneTells) {
  ASSERT_EQ(openReady(), "opened");
  const auto anchors = pki.folder() / "anchors.pem";
  std::optional<ScopedEnvironment> changedAnchors;
  TestPki otherCa;
  switch (GetParam()) {
    case Change::anchorsReread:
      // The same CA in another file: still trusted, yet a reading the connection was not verified with.
      std::filesystem::copy_file(pki.caFile(), anchors);
      changedAnchors.emplace("SSL_CERT_FILE", anchors.string());
      break;
    case Change::caNoLongerTrusted:
      std::filesystem::copy_file(otherCa.caFile(), anchors);
      changedAnchors.emplace("SSL_CERT_FILE", anchors.string());
      break;
    case Change::relayRestarted:
      restartRelay(true);
      break;
    case Change::relayGone:
      restartRelay(false);
      break;
  }
  const int acceptedBefore = front ? front->accepted() : 0;

  const std::string used = useReady();
  const std::string fresh = connectNew();
  switch (GetParam()) {
    case Change::anchorsReread:
    case Change::relayRestarted:
      EXPECT_EQ(used, "connected");
      break;
    case Change::caNoLongerTrusted:
      EXPECT_TRUE(used.starts_with("TLS error: certificate verify failed")) << used;
      break;
    case Change::relayGone:
      EXPECT_EQ(used, "IO error: Connection refused (os error 111)");
      break;
  }
  EXPECT_EQ(used, fresh);
  // A new connection was made for the tunnel.
  if (front) {
    EXPECT_EQ(front->accepted(), acceptedBefore + 2);
  }
  if (used == "connected") {
    const auto connection = peer->nextConnection();
    ASSERT_TRUE(connection);
    const auto message = connection->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, "carried");
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeAfterOpening,
                         ::testing::Values(Change::anchorsReread, Change::caNoLongerTrusted,
                                           Change::relayRestarted, Change::relayGone),
                         [](const auto& info) { return nameOf(info.param); });

// The relay answered: that is the tunnel's answer, and no second request is made.
TEST_F(ReadyConnections, ARefusedUpgradeIsReportedAsItIs) {
  peer->setScript(PeerScript{403});
  ASSERT_EQ(openReady(), "opened");
  EXPECT_EQ(useReady(), "HTTP error: 403 Forbidden: refused by the scripted relay peer");
  EXPECT_EQ(front->accepted(), 1);
}

// A TLS server that takes connections one at a time and tells when each client closes its side.
class ClosingWatch {
 public:
  ClosingWatch(const testing::IssuedCertificate& certificate, bool answerTls) : answerTls_(answerTls) {
    tls_.use_certificate_chain_file(certificate.certificateFile.string());
    tls_.use_private_key_file(certificate.keyFile.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] { watch(); });
  }
  ~ClosingWatch() {
    // A blocking accept is not woken by closing its socket: a last connection ends the watch.
    stopping_ = true;
    tcp::socket last(io_);
    boost::system::error_code ignored;
    last.connect(loopback(port()), ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // When the first connection was accepted and when its client closed it; nothing on time-out.
  std::optional<Clock::duration> openFor(std::chrono::seconds timeout) {
    if (closed_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return closed_.get();
  }
  int accepted() const { return accepted_.load(); }

 private:
  void watch() {
    tcp::socket first(io_);
    boost::system::error_code error;
    acceptor_.accept(first, error);
    if (error || stopping_) return;
    ++accepted_;
    const auto start = Clock::now();
    asio::ssl::stream<tcp::socket> stream(std::move(first), tls_);
    char byte = 0;
    if (answerTls_) {
      stream.handshake(asio::ssl::stream_base::server, error);
      if (!error) asio::read(stream, asio::buffer(&byte, 1), error);
    } else {
      // The ClientHello is read and never answered.
      asio::read(stream.next_layer(), asio::buffer(&byte, 1), error);
      if (!error) {
        std::vector<char> rest(64 * 1024);
        while (!error) stream.next_layer().read_some(asio::buffer(rest), error);
      }
    }
    closedAt_.set_value(Clock::now() - start);
    // Any later connection is only counted.
    for (;;) {
      tcp::socket later(io_);
      acceptor_.accept(later, error);
      if (error || stopping_) return;
      ++accepted_;
    }
  }

  bool answerTls_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, loopback(0)};
  std::promise<Clock::duration> closedAt_;
  std::future<Clock::duration> closed_ = closedAt_.get_future();
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class SpareOfARole : public ReadyConnections {
 protected:
  // A tunnel that connects on what the spare opened and tells how it went.
  TunnelWork tunnel(std::promise<std::string>& outcome) {
    TunnelWork work;
    work.task = [this, &outcome](std::optional<ReadyConnection> readyAhead) -> asio::awaitable<void> {
      return carry(url(), std::move(readyAhead), outcome);
    };
    work.onUnexpected = [&outcome](const std::string& failure) { outcome.set_value("failed: " + failure); };
    return work;
  }

  static asio::awaitable<void> carry(std::string target, std::optional<ReadyConnection> readyAhead,
                                     std::promise<std::string>& outcome) {
    auto connection = co_await connectRelayOn(std::move(target), std::move(*readyAhead));
    if (!connection) {
      outcome.set_value(connection.error().text);
      co_return;
    }
    const auto sent = co_await connection->sendText("carried");
    outcome.set_value(sent ? std::string("connected") : "not sent: " + sent.error().text);
  }

  static std::string outcomeOf(std::promise<std::string>& promise) {
    auto future = promise.get_future();
    if (future.wait_for(10s) != std::future_status::ready) return "no outcome";
    return future.get();
  }

  std::atomic<bool> running{true};
};

TEST_F(SpareOfARole, TheNextTunnelTakesTheSpareAndAnotherIsOpenedAfterIt) {
  SpareTunnels spares(endpoint(), [this] { return running.load(); });
  std::promise<std::string> first, second;
  EXPECT_FALSE(spares.handOver([&] { return tunnel(first); })) << "a spare before any tunnel";

  spares.keepOneReady();
  ASSERT_TRUE(testing::eventually([&] { return front->accepted() == 1; }));
  spares.keepOneReady();  // one waits already
  ASSERT_TRUE(spares.handOver([&] { return tunnel(first); }));
  EXPECT_EQ(outcomeOf(first), "connected");
  const auto carried = peer->nextConnection();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->target(), "/?role=adb-client&port=40001&token=a%26b");
  EXPECT_EQ(front->accepted(), 1) << "the tunnel opened a connection of its own";

  // Replaced at once: the next tunnel finds another.
  spares.keepOneReady();
  ASSERT_TRUE(testing::eventually([&] { return front->accepted() == 2; }));
  ASSERT_TRUE(spares.handOver([&] { return tunnel(second); }));
  EXPECT_EQ(outcomeOf(second), "connected");
  EXPECT_EQ(front->accepted(), 2);
}

// The relay gone while the spare waited: the tunnel reports what a new connection reports.
TEST_F(SpareOfARole, ATunnelOnABrokenSpareOpensItsOwnConnection) {
  SpareTunnels spares(endpoint(), [this] { return running.load(); });
  spares.keepOneReady();
  // Through TLS: a spare whose opening the relay cuts short ends by itself and is never handed over.
  ASSERT_TRUE(testing::eventually([&] { return peer->handshakes() == 1; }));
  restartRelay(true);
  std::promise<std::string> outcome;
  ASSERT_TRUE(spares.handOver([&] { return tunnel(outcome); }));
  EXPECT_EQ(outcomeOf(outcome), "connected");
  EXPECT_EQ(front->accepted(), 1);  // the new front's first: the tunnel's own
}

enum class SpareEnd { timeRunsOut, roleStops, ownerCloses, relayNeverAnswersTls };

std::string nameOf(SpareEnd end) {
  switch (end) {
    case SpareEnd::timeRunsOut:
      return "TimeRunsOut";
    case SpareEnd::roleStops:
      return "RoleStops";
    case SpareEnd::ownerCloses:
      return "OwnerCloses";
    case SpareEnd::relayNeverAnswersTls:
      return "RelayNeverAnswersTls";
  }
  return "Unknown";
}
void PrintTo(SpareEnd end, std::ostream* out) { *out << nameOf(end); }

class SpareClosing : public SpareOfARole, public ::testing::WithParamInterface<SpareEnd> {};

// Closed, not refreshed: nothing is opened after it, and no tunnel can take it any more.
TEST_P(SpareClosing, ClosesItsConnectionAndOpensNoOther) {
  ClosingWatch watch(certificate, GetParam() != SpareEnd::relayNeverAnswersTls);
  std::optional<SpareTunnels> spares(std::in_place,
                                     RelayEndpoint("127.0.0.1:" + std::to_string(watch.port())),
                                     [this] { return running.load(); });
  spares->keepOneReady();
  ASSERT_TRUE(testing::eventually([&] { return watch.accepted() == 1; }));
  const bool ownEnd = GetParam() == SpareEnd::roleStops || GetParam() == SpareEnd::ownerCloses;
  if (GetParam() == SpareEnd::roleStops) running = false;
  if (GetParam() == SpareEnd::ownerCloses) spares->close();

  const auto openFor = watch.openFor(10s);
  ASSERT_TRUE(openFor) << "the spare stayed open";
  if (ownEnd) {
    EXPECT_LT(*openFor, 1s);
  } else {
    // A few seconds, well inside the relay's 10 s for the upgrade.
    EXPECT_GE(*openFor, SpareTunnels::lifetime - 200ms);
    EXPECT_LT(*openFor, 6s);
  }
  std::promise<std::string> unused;
  EXPECT_FALSE(spares->handOver([&] { return tunnel(unused); }));
  std::this_thread::sleep_for(500ms);  // time in which a refreshed spare would have connected
  EXPECT_EQ(watch.accepted(), 1);
  // A stopped or closed role opens no new spare either.
  if (ownEnd) {
    spares->keepOneReady();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(watch.accepted(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, SpareClosing,
                         ::testing::Values(SpareEnd::timeRunsOut, SpareEnd::roleStops, SpareEnd::ownerCloses,
                                           SpareEnd::relayNeverAnswersTls),
                         [](const auto& info) { return nameOf(info.param); });

enum class KeptSpareEnd { lastLinkDown, roleStops, ownerCloses };

std::string nameOf(KeptSpareEnd end) {
  switch (end) {
    case KeptSpareEnd::lastLinkDown:
      return "LastLinkDown";
    case KeptSpareEnd::roleStops:
      return "RoleStops";
    case KeptSpareEnd::ownerCloses:
      return "OwnerCloses";
  }
  return "Unknown";
}
void PrintTo(KeptSpareEnd end, std::ostream* out) { *out << nameOf(end); }

class KeptSpare : public SpareOfARole, public ::testing::WithParamInterface<KeptSpareEnd> {};

// Kept while links are up: none before the first, one for two, none once the last has gone, the
// role has stopped or the owner closed it; it goes within a look and sends nothing.
TEST_P(KeptSpare, IsOpenOnlyWhileALinkIsUp) {
  SpareTunnels spares(
      endpoint(), [this] { return running.load(); }, SpareKeeping::whileLinksUp);
  spares.keepOneReady();  // a tunnel, but no link up
  std::promise<std::string> unused;
  EXPECT_FALSE(spares.handOver([&] { return tunnel(unused); }));
  std::this_thread::sleep_for(300ms);  // time in which a spare would have connected
  EXPECT_EQ(front->accepted(), 0) << "a spare while no link is up";

  spares.linkUp();
  ASSERT_TRUE(testing::eventually([&] { return peer->handshakes() == 1; }));
  spares.linkUp();
  spares.linkDown();  // one link is still up
  spares.keepOneReady();
  std::this_thread::sleep_for(300ms);  // time in which the spare would have gone, or another come
  EXPECT_EQ(front->accepted(), 1);
  EXPECT_EQ(peer->endedBeforeUpgrade(), 0) << "the spare went while a link was up";

  const auto ending = Clock::now();
  switch (GetParam()) {
    case KeptSpareEnd::lastLinkDown:
      spares.linkDown();
      break;
    case KeptSpareEnd::roleStops:
      running = false;
      break;
    case KeptSpareEnd::ownerCloses:
      spares.close();
      break;
  }
  ASSERT_TRUE(testing::eventually([&] { return peer->endedBeforeUpgrade() == 1; }, 2s));
  EXPECT_LT(Clock::now() - ending, SpareTunnels::lookInterval + 250ms);
  EXPECT_FALSE(spares.handOver([&] { return tunnel(unused); }));
  spares.keepOneReady();
  std::this_thread::sleep_for(300ms);  // time in which a new spare would have connected
  EXPECT_EQ(front->accepted(), 1);
  EXPECT_FALSE(peer->nextConnection(0ms)) << "the spare sent its upgrade";
}

INSTANTIATE_TEST_SUITE_P(Ends, KeptSpare,
                         ::testing::Values(KeptSpareEnd::lastLinkDown, KeptSpareEnd::roleStops,
                                           KeptSpareEnd::ownerCloses),
                         [](const auto& info) { return nameOf(info.param); });

// varnwick-relay on the loopback with the given time for the upgrade, behind a forwarder that
// counts the connections made to it.
class RelayWithShortHandshakeTime {
 public:
  explicit RelayWithShortHandshakeTime(int handshakeSeconds) {
    std::filesystem::last_write_time(pki_.caFile(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const auto tokens = pki_.folder() / "tokens";
    std::ofstream(tokens) << token << "\n";
    relay_.emplace(VARNWICK_RELAY_PROGRAM,
                   std::vector<std::string>{
                       "--listen", "127.0.0.1:0", "--cert", certificate_.certificateFile.string(), "--key",
                       certificate_.keyFile.string(), "--tokens", tokens.string(), "--ports", "41010-41011",
                       "--threads", "2", "--handshake-timeout", std::to_string(handshakeSeconds)});
    std::smatch listening;
    std::string log;
    const bool started = testing::eventually([&] {
      log = relay_->standardError();
      return std::regex_search(log, listening,
                               std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+))"));
    });
    if (!started) throw std::runtime_error("the relay did not start: " + log);
    front_.emplace(0, loopback(static_cast<std::uint16_t>(std::stoi(listening[1].str()))));
  }

  RelayEndpoint endpoint() const { return RelayEndpoint("127.0.0.1:" + std::to_string(front_->port())); }
  int accepted() const { return front_->accepted(); }

  // The events of the relay's log once it has stopped.
  std::vector<std::string> eventsAfterStop() {
    relay_->stop();
    const auto log = relay_->standardError();
    std::vector<std::string> events;
    const std::regex event(R"(event=([a-z-]+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), event); it != std::sregex_iterator(); ++it) {
      events.push_back((*it)[1]);
    }
    return events;
  }

  const std::string token = "kept-spare-token-0001";

 private:
  TestPki pki_;
  testing::IssuedCertificate certificate_ = pki_.issue();
  ScopedEnvironment certFile_{"SSL_CERT_FILE", pki_.caFile().string()};
  ScopedEnvironment certDir_{"SSL_CERT_DIR", std::nullopt};
  std::optional<testing::ProgramProcess> relay_;
  std::optional<TcpForwarder> front_;
};

// A device registers through a tunnel handed to the spare after a quiet spell longer than the
// relay's time for the upgrade: the spare was renewed all along, each time on a resumed session,
// and the tunnel's upgrade went on a connection already open when it was handed over.
TEST(KeptSpareAtTheRelay, IsRenewedInsideTheRelaysTimeAndCarriesATunnelAfterALongerQuiet) {
  RelayWithShortHandshakeTime relay(2);
  std::atomic<bool> running{true};
  SpareRenewal renewal;
  renewal.renewAfter = 500ms;
  renewal.keptAtMost = 1000ms;
  SpareTunnels spares(
      relay.endpoint(), [&running] { return running.load(); }, SpareKeeping::whileLinksUp, renewal);
  const auto quietFrom = Clock::now();
  spares.linkUp();
  // More than the relay's 2 s, and renewed several times meanwhile.
  ASSERT_TRUE(testing::eventually([&] { return Clock::now() - quietFrom >= 3s && relay.accepted() >= 5; }));

  std::promise<std::string> outcome;
  std::atomic<int> acceptedAtHandOver{-1};
  std::atomic<bool> resumed{false};
  TunnelWork work;
  work.task = [&](std::optional<ReadyConnection> ready) -> asio::awaitable<void> {
    acceptedAtHandOver = relay.accepted();
    auto connection =
        co_await connectRelayOn(agentUrl(relay.endpoint(), "kept-device", relay.token), std::move(*ready));
    if (!connection) {
      outcome.set_value(connection.error().text);
      co_return;
    }
    resumed = connection->resumedSession();
    if (!co_await connection->sendText(R"({"type":"register","deviceId":"kept-device","model":"M"})")) {
      outcome.set_value("not sent");
      co_return;
    }
    const auto answer = co_await connection->receive();
    outcome.set_value(answer.payload);
  };
  work.onUnexpected = [&outcome](const std::string& failure) { outcome.set_value("failed: " + failure); };
  ASSERT_TRUE(spares.handOver([&] { return std::move(work); }));
  auto answer = outcome.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answer.get().find("register-ack"), std::string::npos);
  EXPECT_EQ(relay.accepted(), acceptedAtHandOver.load()) << "the tunnel opened a connection of its own";
  // Each renewal resumed the session of the one before, whose tickets it took in before it went.
  EXPECT_TRUE(resumed.load()) << "the spare's session was verified afresh";

  running = false;
  // Every renewed spare went unused and unlogged; only the registration is in the log.
  auto events = relay.eventsAfterStop();
  std::erase(events, "agent-offline");  // when the tunnel went, before or during the stop
  EXPECT_EQ(events,
            (std::vector<std::string>{"relay-started", "agent-online", "relay-stopping", "relay-stopped"}));
}

// A relay that closes spares sooner than their renewal (its time for the upgrade shortened under
// pressure) sees the next ones come after pauses that double, not one after the other.
TEST(KeptSpareAtTheRelay, ClosedBeforeItsRenewalComesBackAfterLongerAndLongerPauses) {
  RelayWithShortHandshakeTime relay(1);
  std::atomic<bool> running{true};
  SpareTunnels spares(
      relay.endpoint(), [&running] { return running.load(); }, SpareKeeping::whileLinksUp);
  const auto start = Clock::now();
  spares.linkUp();
  // Opened at once, closed by the relay after 1 s, then 1 s and 2 s of pause: the third comes
  // about 5 s after the first. Without the pauses it would come after about 2 s.
  ASSERT_TRUE(testing::eventually([&] { return relay.accepted() >= 3; }, 15s));
  const auto third = Clock::now() - start;
  EXPECT_GE(third, 4s);
  EXPECT_LT(third, 8s);
  // A tunnel while the spare pauses opens its own connection at once.
  ASSERT_TRUE(
      testing::eventually([&] { return relay.accepted() == 3 && Clock::now() - start >= third + 1500ms; }));
  TunnelWork work;
  work.task = [](std::optional<ReadyConnection>) -> asio::awaitable<void> { co_return; };
  EXPECT_FALSE(spares.handOver([&] { return std::move(work); }));
  running = false;
  EXPECT_EQ(relay.eventsAfterStop(),
            (std::vector<std::string>{"relay-started", "relay-stopping", "relay-stopped"}));
}

// varnwick-relay itself: a spare the program closes unused, and one the relay closes when its time
// for the upgrade runs out, leave no line in its log. Only what the relay always writes is there.
TEST(SpareAtTheRelay, LeavesNoLineInTheRelaysLog) {
  TestPki pki;
  const auto certificate = pki.issue();
  ScopedEnvironment certFile("SSL_CERT_FILE", pki.caFile().string());
  ScopedEnvironment certDir("SSL_CERT_DIR", std::nullopt);
  std::filesystem::last_write_time(pki.caFile(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto tokens = pki.folder() / "tokens";
  std::ofstream(tokens) << "spare-tunnels-token-0001\n";
  testing::ProgramProcess relayProgram(
      VARNWICK_RELAY_PROGRAM, {"--listen", "127.0.0.1:0", "--cert", certificate.certificateFile.string(),
                               "--key", certificate.keyFile.string(), "--tokens", tokens.string(), "--ports",
                               "41000-41001", "--threads", "2", "--handshake-timeout", "1"});
  std::smatch listening;
  std::string log;
  ASSERT_TRUE(testing::eventually([&] {
    log = relayProgram.standardError();
    return std::regex_search(log, listening, std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+))"));
  })) << log;
  // Counts the connections that reach the relay.
  TcpForwarder front(0, loopback(static_cast<std::uint16_t>(std::stoi(listening[1].str()))));
  const RelayEndpoint endpoint("127.0.0.1:" + std::to_string(front.port()));

  std::atomic<bool> running{true};
  {
    // Closed by the program, as at the end of its time: the relay sees the same TCP close.
    SpareTunnels spares(endpoint, [&running] { return running.load(); });
    spares.keepOneReady();
    ASSERT_TRUE(testing::eventually([&] { return front.accepted() == 1; }));
    std::this_thread::sleep_for(300ms);  // its TLS handshake done, it waits for a tunnel
    running = false;
  }
  // Closed by the relay when its time for the upgrade has run out.
  ClientLoop loop;
  const auto heldOpen = loop.run([&endpoint]() -> asio::awaitable<std::string> {
    ReadyConnection ready(co_await asio::this_coro::executor);
    auto opened = co_await openAhead(ready, endpoint);
    if (!opened) co_return opened.error().text;
    asio::steady_timer pause(co_await asio::this_coro::executor, 1500ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return "held";
  }());
  EXPECT_EQ(heldOpen, "held");
  EXPECT_EQ(front.accepted(), 2);

  const int status = relayProgram.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  log = relayProgram.standardError();
  std::vector<std::string> events;
  const std::regex event(R"(event=([a-z-]+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), event); it != std::sregex_iterator(); ++it) {
    events.push_back((*it)[1]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"relay-started", "relay-stopping", "relay-stopped"})) << log;
}

}  // namespace
}  // namespace varnwick::relay
