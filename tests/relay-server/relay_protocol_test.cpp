// The relay program's answers to requests and frames that break HTTP or WebSocket rules, as a
// client on loopback sees them: each gets its own status or close code before the end.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/relay-server/raw_relay_client.hpp"
#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

// Long enough for the relay's minimum of 16 characters: this one has 24.
const std::string teamToken = "protocol-team-token-0001";

// A relay program with one token, plain on an ephemeral port.
struct PlainRelay {
  // The folder is declared before the relay, so it is created first and destroyed last, and the
  // tokens file outlives the relay object that was given its path.
  TestPki pki;
  std::unique_ptr<RunningRelay> relay;
  PlainRelay() {
    std::ofstream(pki.folder() / "tokens") << teamToken << "\n";
    relay = std::make_unique<RunningRelay>(
        std::vector<std::string>{"--plain", "--listen", "127.0.0.1:0", "--tokens",
                                 (pki.folder() / "tokens").string(), "--threads", "2"});
  }
};

// Builds the request line and headers but leaves out the blank line that ends them, so a caller
// can append more headers. Each caller must finish with an empty line of its own. A given target
// replaces the default one whole, and deviceId is then unused.
std::string upgradeHead(const std::string& deviceId, const std::string& target = "") {
  return "GET " + (target.empty() ? "/?role=agent&deviceId=" + deviceId + "&token=" + teamToken : target) +
         " HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
}

TEST(UpgradeRequestRefusal, EachBrokenRequestGetsItsStatusBeforeTheClose) {
  // One relay serves all the cases in turn, so a refusal that harmed the process would show up in
  // the cases after it.
  const PlainRelay relay;
  // The first case is the control: it proves that upgradeHead alone is accepted, so each refusal
  // below it comes from what that case adds or replaces. The device ids differ between the cases
  // that use the default target.
  const struct {
    const char* what;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"a well-formed upgrade", upgradeHead("d0") + "\r\n", "HTTP/1.1 101"},
      {"a 100 KB header", upgradeHead("d1") + "X-Big: " + std::string(100'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a 64 KiB target", upgradeHead("d2", "/?role=agent&pad=" + std::string(64 * 1024, 'p')) + "\r\n",
       "HTTP/1.1 414"},
      {"a Content-Length beyond any number",
       upgradeHead("d3") + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400"},
      {"two Content-Lengths", upgradeHead("d4") + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400"},
      {"a body", upgradeHead("d5") + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 413"},
      {"a chunked body", upgradeHead("d6") + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"a broken request line", "G(T / HTTP/1.1\r\nHost: relay.example\r\n\r\n", "HTTP/1.1 400"},
      {"a broken header line", upgradeHead("d7") + "Bad Name: x\r\n\r\n", "HTTP/1.1 400"},
      {"Host twice", upgradeHead("d8") + "Host: relay.example\r\n\r\n", "HTTP/1.1 400"},
      {"Host twice, the second another", upgradeHead("d9") + "Host: other.example\r\n\r\n", "HTTP/1.1 400"},
      {"Sec-WebSocket-Key twice", upgradeHead("d10") + "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n\r\n",
       "HTTP/1.1 400"},
      {"Sec-WebSocket-Key twice, alike",
       upgradeHead("d11") + "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawRelayClient client("127.0.0.1", relay.relay->port);
    // The relay may refuse a 100,000-byte header before all of it has been sent. The case is
    // therefore judged by the answer and not by whether the send went through.
    client.trySend(c.request);
    const std::string answer = client.answer();
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.what << ": " << answer;
    // The string_view makes this a comparison of text. Two const char pointers would be compared
    // by address.
    if (std::string_view(c.statusLine) != "HTTP/1.1 101") {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what << ": " << answer;
      // The answer's text says why; then the relay closes.
      const std::string body = client.rest();
      EXPECT_FALSE(body.empty()) << c.what;
    }
  }
  // Several causes share status 400, so the reason text is what tells a malformed request from a
  // repeated Host or a repeated Sec-WebSocket-Key.
  for (const char* line :
       {R"(status=431 reason="request header too large")", R"(status=414 reason="request target too long")",
        R"(status=413 reason="an upgrade request has no body")", R"(status=400 reason="malformed request")",
        R"(status=400 reason="Host header repeated")",
        R"(status=400 reason="Sec-WebSocket-Key header repeated")"})
    EXPECT_TRUE(relay.relay->logged(line)) << line << "\n" << relay.relay->log();
}

// Over TLS the answers are the same: the refusal goes out inside the TLS session before the
// relay closes it, also while the client is still sending the header the relay stopped reading.
TEST(UpgradeRequestRefusal, IsAnsweredInsideTheTlsSessionToo) {
  RelayFixture relay(true);
  const struct {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"GET /?role=agent HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(100'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /?role=agent HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.load_verify_file(relay.address().caFile->string());
    // With the test CA as the only loaded authority, the handshake throws unless the relay's
    // certificate chain leads to it.
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), relay.address().port});
    const timeval wait{10, 0};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.handshake(boost::asio::ssl::stream_base::client);
    boost::system::error_code error;
    // An error from this write is deliberately not checked, since the relay may stop reading part
    // way through the large header. The reads below reuse the variable and still look for the
    // answer.
    boost::asio::write(stream, boost::asio::buffer(c.request), error);
    std::string answer;
    char chunk[1024];
    // Reads until the blank line that ends the response headers. If the connection ends sooner,
    // whatever arrived is kept and judged below, with the error in the message.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const auto read = stream.read_some(boost::asio::buffer(chunk), error);
      if (error) break;
      answer.append(chunk, read);
    }
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.statusLine << ": " << answer << " " << error.message();
  }
}

// A client's frame: masked with a key that changes every byte.
std::string maskedFrame(unsigned char opcode, const std::string& payload) {
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(key, 4);
  for (std::size_t at = 0; at < payload.size(); ++at) frame += static_cast<char>(payload[at] ^ key[at % 4]);
  return frame;
}

// One frame from the relay, unmasked and short: its first byte and payload.
struct ServerFrame {
  unsigned char first = 0;
  std::string payload;
};
// Returns nothing when the connection ends before a whole frame has arrived. Each read fills its
// buffer completely or fails, so a partial frame is never returned.
std::optional<ServerFrame> readFrame(RawRelayClient& client) {
  unsigned char head[2];
  boost::system::error_code error;
  if (boost::asio::read(client.socket, boost::asio::buffer(head), error) != 2) return std::nullopt;
  // The low seven bits are the length itself, except that 126 means the next two bytes hold it,
  // high byte first: 0x01 0x2c is 1 * 256 + 44 = 300.
  std::size_t length = head[1] & 0x7f;
  if (length == 126) {
    unsigned char extended[2];
    if (boost::asio::read(client.socket, boost::asio::buffer(extended), error) != 2) return std::nullopt;
    length = (extended[0] << 8) | extended[1];
  }
  ServerFrame frame{head[0], std::string(length, '\0')};
  if (boost::asio::read(client.socket, boost::asio::buffer(frame.payload), error) != length)
    return std::nullopt;
  return frame;
}

// A close payload starts with its code as two bytes, high byte first, so 1000, or 0x03e8, becomes
// 0x03 0xe8.
std::string codeBytes(unsigned code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

TEST(AgentClose, IsAnsweredWithItsCodeOrWithProtocolErrorForACodeNoPeerMaySend) {
  const PlainRelay relay;
  // The pairs sit on the edges of the allowed ranges: 1014 is echoed but 1015 and 1016 are not,
  // and 2999 and 5000 are refused while 3000 and 4999 pass. A reason text is not sent back: 1001
  // with "going" is answered by the two code bytes alone.
  const struct {
    std::string closePayload;
    std::string answerPayload;
  } cases[] = {
      {codeBytes(1000), codeBytes(1000)},
      {codeBytes(1001) + "going", codeBytes(1001)},
      {codeBytes(1011), codeBytes(1011)},
      {codeBytes(1014), codeBytes(1014)},
      {codeBytes(3000), codeBytes(3000)},
      {codeBytes(4999), codeBytes(4999)},
      {"", ""},
      {codeBytes(999), codeBytes(1002)},
      {codeBytes(0), codeBytes(1002)},
      {codeBytes(1004), codeBytes(1002)},
      {codeBytes(1005), codeBytes(1002)},
      {codeBytes(1006), codeBytes(1002)},
      {codeBytes(1015), codeBytes(1002)},
      {codeBytes(1016), codeBytes(1002)},
      {codeBytes(2999), codeBytes(1002)},
      {codeBytes(5000), codeBytes(1002)},
      {codeBytes(65535) + "reason", codeBytes(1002)},
  };
  int device = 0;
  for (const auto& c : cases) {
    // Each case registers under its own device id, so a registration cannot meet one left from an
    // earlier case on the same relay.
    const std::string deviceId = "close-" + std::to_string(device++);
    RawRelayClient agent("127.0.0.1", relay.relay->port);
    agent.send(upgradeHead(deviceId) + "\r\n");
    ASSERT_TRUE(agent.answer().starts_with("HTTP/1.1 101"));
    agent.send(maskedFrame(
        0x1, nlohmann::json{{"deviceId", deviceId}, {"model", "m"}, {"type", "register"}}.dump()));
    // Waiting for the acknowledgement, a final text frame (0x81), makes sure the close comes from
    // a registered agent and that the next frame read is the answer to it.
    const auto ack = readFrame(agent);
    ASSERT_TRUE(ack && ack->first == 0x81) << deviceId;
    agent.send(maskedFrame(0x8, c.closePayload));
    const auto answer = readFrame(agent);
    ASSERT_TRUE(answer) << deviceId;
    // 0x88 is a final frame with opcode 8, the close.
    EXPECT_EQ(answer->first, 0x88) << deviceId;
    EXPECT_EQ(answer->payload, c.answerPayload) << deviceId;
    EXPECT_EQ(agent.rest(), "") << "the close ends the connection";
  }
}

}  // namespace
}  // namespace varnwick::testing
