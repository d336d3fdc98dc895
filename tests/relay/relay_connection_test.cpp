#include "relay/relay_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "relay/relay_endpoint.hpp"
#include "tests/relay/client_loop.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ClientLoop;
using testing::PeerMessageKind;
using testing::PeerScript;
using testing::ScopedEnvironment;
using testing::ScriptedRelayPeer;
using testing::TestPki;

// What a connection attempt came to: the error text, or "connected".
asio::awaitable<std::string> attempt(std::string url, std::optional<asio::ssl::context> tls = std::nullopt) {
  // The connection is local to the coroutine, so a successful attempt closes it again before the
  // result reaches the test.
  auto connection = co_await connectRelay(std::move(url), std::move(tls));
  co_return connection ? std::string("connected") : connection.error().text;
}

// An opened connection, in a form a future can carry.
struct Opened {
  // Empty when the attempt failed; `error` then holds the reason.
  std::optional<RelayConnection> connection;
  std::string error;
};

asio::awaitable<Opened> open(std::string url) {
  auto connection = co_await connectRelay(std::move(url));
  if (!connection) co_return Opened{std::nullopt, connection.error().text};
  co_return Opened{std::move(*connection), {}};
}

// For tests in which the port and the token of the request do not matter.
std::string urlOn(const std::string& host) { return adbClientUrl(RelayEndpoint(host), 5555, "token"); }

class ConnectRelay : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the certificate needs the CA, and
  // the loop, being last, has joined its thread before the rest goes.
  TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  ClientLoop loop;
};

TEST_F(ConnectRelay, OpensTheUpgradeWithExactlyFiveHeaders) {
  ScriptedRelayPeer peer(certificate);
  // The token holds an ampersand and a space on purpose. Unescaped, the ampersand would begin
  // another query parameter and the space would end the request target.
  const std::string url = adbClientUrl(RelayEndpoint(peer.host()), 40001, "a&b c");
  EXPECT_EQ(loop.run(attempt(url)), "connected");

  const auto connection = peer.nextConnection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->target(), "/?role=adb-client&port=40001&token=a%26b%20c");
  const auto headers = connection->headers();
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], std::make_pair(std::string("Host"), peer.host()));
  EXPECT_EQ(headers[1], std::make_pair(std::string("Connection"), std::string("Upgrade")));
  EXPECT_EQ(headers[2], std::make_pair(std::string("Upgrade"), std::string("websocket")));
  EXPECT_EQ(headers[3], std::make_pair(std::string("Sec-WebSocket-Version"), std::string("13")));
  EXPECT_EQ(headers[4].first, "Sec-WebSocket-Key");
  // 16 random bytes in Base64: 22 characters and two padding signs.
  EXPECT_EQ(headers[4].second.size(), 24u);
  EXPECT_EQ(headers[4].second.substr(22), "==");
}

// Sent apart, the upgrade request would wait on a real link for the relay to acknowledge the
// TLS Finished before it: a round trip more for every connection.
TEST_F(ConnectRelay, SendsTheUpgradeRequestInTheSegmentOfTheTlsFinished) {
  ScriptedRelayPeer peer(certificate);
  EXPECT_EQ(loop.run(attempt(urlOn(peer.host()))), "connected");
  const auto connection = peer.nextConnection();
  ASSERT_TRUE(connection);
  // The ClientHello, then the Finished with the request.
  EXPECT_EQ(connection->segmentsBeforeUpgrade(), 2u);
}

TEST_F(ConnectRelay, TrustsTheFoldersOfSslCertDir) {
  ScriptedRelayPeer peer(certificate);
  // The CA lies in the second folder of a list parted by a colon, and the first does not exist, so
  // a missing folder must not hide the next. The name ca.pem is not the hash name that OpenSSL's
  // own folder lookup expects, and the file must count all the same.
  const auto folder = pki.folder() / "anchors";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(pki.caFile(), folder / "ca.pem");
  ScopedEnvironment noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnvironment dirs("SSL_CERT_DIR", (pki.folder() / "missing").string() + ":" + folder.string());
  EXPECT_EQ(loop.run(attempt(urlOn(peer.host()))), "connected");
}

// The anchors are kept between connections, yet every change to where they come from counts at
// the very next connection: one made just now, and one to files that look long settled.
class ChangingAnchors : public ConnectRelay, public ::testing::WithParamInterface<bool> {
 protected:
  // Copies `from` over `file` and, for the settled case, dates the file and its folder back to a
  // different second of the last hour each time.
  void write(const std::filesystem::path& file, const std::filesystem::path& from) {
    std::filesystem::copy_file(from, file, std::filesystem::copy_options::overwrite_existing);
    age(file);
    age(file.parent_path());
  }
  void remove(const std::filesystem::path& file) {
    std::filesystem::remove(file);
    age(file.parent_path());
  }
  void age(const std::filesystem::path& path) {
    if (!GetParam()) return;
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(path, past + std::chrono::seconds(++aged_));
  }
  // A file of anchors holding `ca`, named by SSL_CERT_FILE for the rest of the test.
  std::filesystem::path useAnchorsFile(const std::filesystem::path& ca) {
    auto anchors = pki.folder() / "anchors" / "anchors.pem";
    std::filesystem::create_directories(anchors.parent_path());
    write(anchors, ca);
    anchorsFile_.emplace("SSL_CERT_FILE", anchors.string());
    return anchors;
  }
  std::string connectToRelay(std::optional<asio::ssl::context> tls = std::nullopt) {
    return loop.run(attempt(urlOn(relay.host()), std::move(tls)));
  }

  // The relay's certificate comes from a CA of its own, so anchors holding the fixture's CA refuse
  // it and anchors holding this one accept it. Swapping the two files swaps the outcome.
  TestPki relayCa;
  ScriptedRelayPeer relay{relayCa.issue()};
  const std::string untrusted =
      "TLS error: certificate verify failed: unable to get local issuer certificate";

 private:
  int aged_ = 0;
  std::optional<ScopedEnvironment> anchorsFile_;
};

TEST_P(ChangingAnchors, AFileReplacedOrRemovedCountsAtTheNextConnection) {
  const auto anchors = useAnchorsFile(pki.caFile());

  // This first connection makes sure that anchors have been read before the file changes;
  // otherwise the next one could pass by reading them for the first time.
  EXPECT_EQ(connectToRelay(), untrusted);
  write(anchors, relayCa.caFile());  // in place, same size
  EXPECT_EQ(connectToRelay(), "connected");
  // Nothing changed since the last connection, so this one covers the anchors that were kept.
  EXPECT_EQ(connectToRelay(), "connected");
  write(anchors, pki.caFile());
  EXPECT_EQ(connectToRelay(), untrusted);
  remove(anchors);
  // Anchors read earlier must not stand in for a file that is gone: the attempt fails on the
  // missing file, not on the relay's certificate.
  EXPECT_EQ(connectToRelay(), "IO error: no native root CA certificates found (errors: [" + anchors.string() +
                                  ": No such file or directory (os error 2)])");
  write(anchors, relayCa.caFile());
  EXPECT_EQ(connectToRelay(), "connected");
}

// The threads that start tunnels build a tunnel's TLS configuration before its connection opens.
TEST_P(ChangingAnchors, AConfigurationBuiltBeforeAChangeVerifiesWithTheAnchorsOfItsConnection) {
  const auto anchors = useAnchorsFile(pki.caFile());
  EXPECT_EQ(connectToRelay(), untrusted);

  // Built while the file still holds the wrong CA. The connection must succeed even so, because
  // the anchors that count are those at the time it is made.
  auto builtEarlier = prepareClientTls();
  ASSERT_TRUE(builtEarlier);
  write(anchors, relayCa.caFile());
  EXPECT_EQ(connectToRelay(std::move(builtEarlier)), "connected");

  // The reverse: built while the relay's CA is trusted, used after it was replaced, and it must no
  // longer accept the relay.
  builtEarlier = prepareClientTls();
  write(anchors, pki.caFile());
  EXPECT_EQ(connectToRelay(std::move(builtEarlier)), untrusted);
}

TEST_P(ChangingAnchors, ACaAddedToOrRemovedFromAFolderCountsAtTheNextConnection) {
  const auto folder = pki.folder() / "anchor-folder";
  std::filesystem::create_directories(folder);
  // This CA stays in the folder throughout, so that removing the other one leads to an untrusted
  // certificate and not to the error for having no anchors at all.
  write(folder / "first.pem", pki.caFile());
  ScopedEnvironment noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnvironment dirs("SSL_CERT_DIR", folder.string());

  EXPECT_EQ(connectToRelay(), untrusted);
  write(folder / "relay.pem", relayCa.caFile());
  EXPECT_EQ(connectToRelay(), "connected");
  EXPECT_EQ(connectToRelay(), "connected");
  remove(folder / "relay.pem");
  EXPECT_EQ(connectToRelay(), untrusted);
  // Another variable is another set of anchors, whatever was read before.
  ScopedEnvironment relayFile("SSL_CERT_FILE", relayCa.caFile().string());
  EXPECT_EQ(connectToRelay(), "connected");
}

TEST_P(ChangingAnchors, AChangeBehindALinkedEntryCountsAtTheNextConnection) {
  // As in a system folder of anchors: entries are links to certificates kept in another folder.
  const auto kept = pki.folder() / "kept";
  const auto folder = pki.folder() / "linked";
  std::filesystem::create_directories(kept);
  std::filesystem::create_directories(folder);
  write(kept / "a.pem", pki.caFile());
  write(kept / "b.pem", pki.caFile());
  // The old link has to go first, since creating a link fails when the name is taken. Removing it
  // leaves the certificate it points to alone.
  const auto link = [&](const std::string& target) {
    std::filesystem::remove(folder / "entry.pem");
    std::filesystem::create_symlink(kept / target, folder / "entry.pem");
    age(folder);
  };
  link("a.pem");
  ScopedEnvironment noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnvironment dirs("SSL_CERT_DIR", folder.string());

  EXPECT_EQ(connectToRelay(), untrusted);
  // Neither the link nor the folder that SSL_CERT_DIR names is touched here, so looking at those
  // two alone would miss the change.
  write(kept / "a.pem", relayCa.caFile());  // behind the link, in place, same size
  EXPECT_EQ(connectToRelay(), "connected");
  // Now only the link changes. The file b.pem still holds the fixture's CA, so trust is lost
  // again.
  link("b.pem");
  EXPECT_EQ(connectToRelay(), untrusted);
  write(kept / "b.pem", relayCa.caFile());
  EXPECT_EQ(connectToRelay(), "connected");
}

INSTANTIATE_TEST_SUITE_P(WrittenJustNowOrLongAgo, ChangingAnchors, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Settled" : "JustWritten"; });

TEST_F(ConnectRelay, ReportsTransportAndCertificateFailures) {
  // A CA that no variable names, so its certificate has no trusted issuer.
  TestPki stranger;
  ScriptedRelayPeer untrusted(stranger.issue());
  // These two are issued by the trusted CA, so only the name check can fail. The first is reached
  // as localhost and compared by host name, the second by an address its certificate does not
  // list.
  ScriptedRelayPeer namedElsewhere(pki.issue({"relay.example.net"}, {}));
  ScriptedRelayPeer otherAddress(pki.issue({"relay.example.net"}, {"127.0.0.2"}));

  std::uint16_t closedPort = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // block, so nothing listens there when the case runs.
    tcp::acceptor probe(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }

  struct FailureCase {
    std::string url;
    std::string text;
  };
  const std::vector<FailureCase> cases = {
      {urlOn("127.0.0.1:" + std::to_string(closedPort)), "IO error: Connection refused (os error 111)"},
      {urlOn(untrusted.host()),
       "TLS error: certificate verify failed: unable to get local issuer certificate"},
      {urlOn("localhost:" + std::to_string(namedElsewhere.port())),
       "TLS error: certificate verify failed: hostname mismatch"},
      {urlOn(otherAddress.host()), "TLS error: certificate verify failed: IP address mismatch"},
      {"ws://127.0.0.1:1/", "URL error: URL scheme not supported"},
  };
  for (const auto& each : cases) EXPECT_EQ(loop.run(attempt(each.url)), each.text) << each.url;

  // The .invalid domain is reserved and does not resolve. The wording of the failure depends on
  // the resolver, so only its start is compared.
  const std::string unknown = loop.run(attempt(urlOn("no-such-relay.invalid")));
  EXPECT_EQ(unknown.rfind("IO error: ", 0), 0u) << unknown;
}

TEST_F(ConnectRelay, FailsBeforeConnectingWhenNoRootCertificateIsUsable) {
  const auto empty = pki.folder() / "empty.pem";
  std::ofstream(empty).close();
  const auto emptyFolder = pki.folder() / "empty-folder";
  std::filesystem::create_directories(emptyFolder);

  tcp::acceptor listener(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Without this, the accept at the end would wait for ever in the very case the test expects, in
  // which nobody connected.
  listener.non_blocking(true);
  const std::string url = urlOn("127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
  const std::string prefix = "IO error: no native root CA certificates found (errors: ";

  {
    ScopedEnvironment file("SSL_CERT_FILE", empty.string());
    const std::string text = loop.run(attempt(url));
    EXPECT_EQ(text, prefix + "[" + empty.string() + ": no certificate in the file])");
  }
  {
    ScopedEnvironment file("SSL_CERT_FILE", std::nullopt);
    ScopedEnvironment dirs("SSL_CERT_DIR", emptyFolder.string());
    const std::string text = loop.run(attempt(url));
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  }
  // Not even a TCP connection was made: nothing waits to be accepted.
  boost::system::error_code error;
  tcp::socket stray(loop.context());
  // The system completes TCP handshakes for a listening socket before accept is called, so an
  // attempted connection would be waiting here.
  listener.accept(stray, error);
  EXPECT_EQ(error, asio::error::would_block);
}

// A connection the test keeps, used only from coroutines on the client loop.
class OpenConnection : public ConnectRelay {
 protected:
  void SetUp() override {
    // The connection is opened on the loop's thread and only its handle moves to the test. A
    // failed assertion here keeps the test body from running, so the tests may use `connection`
    // and `relay` unchecked.
    auto opened = loop.run(open(urlOn(peer.host())));
    ASSERT_TRUE(opened.connection) << opened.error;
    connection = std::move(opened.connection);
    relay = peer.nextConnection();
    ASSERT_TRUE(relay);
  }
  void TearDown() override {
    // The reset happens on the loop's thread, where the connection is used. Left to the
    // destructors, it would run on the test's thread while the loop is still going. Resetting an
    // empty optional does nothing, so this also suits a failed SetUp. The lambda captures nothing
    // and takes the optional as a parameter, which lives in the coroutine's frame.
    loop.run([](std::optional<RelayConnection>& kept) -> asio::awaitable<void> {
      kept.reset();
      co_return;
    }(connection));
  }

  RelayMessage receive() {
    // Takes one message per run of the loop. Between calls the connection is idle, and whatever it
    // has already read must stay available for the next call.
    return loop.run([](RelayConnection& open) { return open.receive(); }(*connection));
  }

  ScriptedRelayPeer peer{certificate};
  std::optional<RelayConnection> connection;
  std::shared_ptr<testing::PeerConnection> relay;
};

TEST_F(OpenConnection, ReceivesEveryKindOfMessageThenTheEnd) {
  // All four go out before the first receive, so several can arrive in one read and must still
  // come out singly and in order.
  ASSERT_TRUE(relay->sendText("{\"type\":\"tunnel-open\"}"));
  // The explicit length is needed because the data starts with a zero byte, at which a plain C
  // string would end.
  ASSERT_TRUE(relay->sendBinary(std::string("\x00\x01\xFF", 3)));
  ASSERT_TRUE(relay->sendBinary(""));
  ASSERT_TRUE(relay->sendPing("are you there"));

  auto message = receive();
  EXPECT_EQ(message.kind, MessageKind::text);
  EXPECT_EQ(message.payload, "{\"type\":\"tunnel-open\"}");
  message = receive();
  EXPECT_EQ(message.kind, MessageKind::binary);
  EXPECT_EQ(message.payload, std::string("\x00\x01\xFF", 3));
  message = receive();
  EXPECT_EQ(message.kind, MessageKind::binary);
  EXPECT_EQ(message.payload, "");
  message = receive();
  EXPECT_EQ(message.kind, MessageKind::ping);
  EXPECT_EQ(message.payload, "are you there");

  // The ping was answered and the connection goes on.
  const auto pong = relay->nextMessage();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, PeerMessageKind::pong);
  EXPECT_EQ(pong->payload, "are you there");
  ASSERT_TRUE(relay->sendText("still here"));
  EXPECT_EQ(receive().payload, "still here");

  relay->sendClose(4000);
  message = receive();
  EXPECT_EQ(message.kind, MessageKind::close);
  EXPECT_EQ(message.closeCode, 4000);
  // The end is reported once after the close; a further receive is an error, as is any use of a
  // closed connection.
  EXPECT_EQ(receive().kind, MessageKind::endOfStream);
  message = receive();
  EXPECT_EQ(message.kind, MessageKind::error);
  EXPECT_EQ(message.error, "Trying to work with closed connection");

  // The close was not answered: the connection dropped without a closing handshake.
  ASSERT_TRUE(relay->waitForEnd());
  EXPECT_FALSE(relay->closeFrameReceived());
}

// A connection sends text messages only (its binary messages are the bridge's, written through
// the wire it takes): each leaves whole, a large one and an empty one too.
TEST_F(OpenConnection, SendsTextMessagesWholeWhateverTheirSize) {
  const std::string big(300'000, 'x');
  const auto sent = loop.run([](RelayConnection& open, const std::string& data) -> asio::awaitable<bool> {
    const auto small = co_await open.sendText(R"({"deviceId":"emulator-5554"})");
    const auto large = co_await open.sendText(data);
    const auto empty = co_await open.sendText("");
    co_return (small && large && empty);
  }(*connection, big));
  EXPECT_TRUE(sent);

  for (const std::string& expected : {std::string(R"({"deviceId":"emulator-5554"})"), big, std::string()}) {
    const auto message = relay->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, PeerMessageKind::text);
    EXPECT_EQ(message->payload, expected);
  }
}

TEST_F(OpenConnection, DropsWithoutCloseFrameOrTlsCloseNotify) {
  const auto afterDrop = loop.run([](RelayConnection& open) -> asio::awaitable<std::string> {
    open.drop();
    // The send after the drop has to come back with an error, not hang or throw.
    const auto sent = co_await open.sendText("late");
    co_return sent ? std::string("sent") : sent.error().text;
  }(*connection));
  EXPECT_EQ(afterDrop, "Trying to work with closed connection");

  ASSERT_TRUE(relay->waitForEnd());
  EXPECT_FALSE(relay->closeFrameReceived());
  // Asio's name for a TCP stream that ends without a TLS close_notify.
  EXPECT_EQ(relay->endReason(), "stream truncated");
  // No waiting is needed: the end has been seen, so a message would already be there.
  EXPECT_FALSE(relay->nextMessage(std::chrono::milliseconds(0)));
}

TEST_F(OpenConnection, ReportsTheRelayDroppingAsEndOfStream) {
  relay->drop();
  // A connection that ends without a close frame is reported as an end, not as an error.
  EXPECT_EQ(receive().kind, MessageKind::endOfStream);
}

}  // namespace
}  // namespace varnwick::relay
