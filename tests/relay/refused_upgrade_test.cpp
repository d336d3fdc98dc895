// A relay that refuses the opening handshake is heard out: its status, reason phrase and the
// first line of its answer's body make the error text, read no further than that line.
#include "relay/refused_upgrade.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/relay_connection.hpp"
#include "relay/relay_endpoint.hpp"
#include "tests/relay/client_loop.hpp"
#include "tests/relay/refusing_relay.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::relay {
namespace {

namespace asio = boost::asio;
using testing::ClientLoop;
using testing::RefusingRelay;
using testing::ScopedEnvironment;
using testing::TestPki;

asio::awaitable<std::string> attempt(std::string url) {
  auto connection = co_await connectRelay(std::move(url));
  co_return connection ? std::string("connected") : connection.error().text;
}

// An answer as a relay writes it: the status line, a length that fits the body, and the body.
std::string answer(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Refusal {
  const char* name;
  std::string answer;  // the bytes the relay writes back
  std::string text;    // the error connectRelay gives
  friend void PrintTo(const Refusal& value, std::ostream* out) { *out << value.name; }
};

const std::string longLine(refusalBodyBytes + 1000, 'x');
const std::string cutLine(refusalBodyBytes, 'x');
// 令 takes three bytes; the bound falls after its first.
const std::string cutInsideACharacter = std::string(refusalBodyBytes - 1, 'x') + "令令";

const std::vector<Refusal> refusals = {
    {"WrongToken", answer("401 Unauthorized", "token not accepted\n"),
     "HTTP error: 401 Unauthorized: token not accepted"},
    {"Forbidden", answer("403 Forbidden", "refused\n"), "HTTP error: 403 Forbidden: refused"},
    {"WrongRemotePort", answer("404 Not Found", "no device on this port\n"),
     "HTTP error: 404 Not Found: no device on this port"},
    {"BadRequest", answer("400 Bad Request", "token is missing\n"),
     "HTTP error: 400 Bad Request: token is missing"},
    {"TeamLimit", answer("429 Too Many Requests", "tunnel limit of this token reached\n"),
     "HTTP error: 429 Too Many Requests: tunnel limit of this token reached"},
    {"Draining", answer("503 Service Unavailable", "relay is draining\n"),
     "HTTP error: 503 Service Unavailable: relay is draining"},
    {"UpgradeRequired", answer("426 Upgrade Required", "a WebSocket upgrade is expected\n"),
     "HTTP error: 426 Upgrade Required: a WebSocket upgrade is expected"},
    {"NoBody", answer("403 Forbidden", ""), "HTTP error: 403 Forbidden"},
    {"NoLengthNoBody", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
     "HTTP error: 502 Bad Gateway"},
    {"BlankBody", answer("403 Forbidden", " \t \r\nsecond line\n"), "HTTP error: 403 Forbidden"},
    {"LineWithoutBreak", answer("404 Not Found", "no device on this port"),
     "HTTP error: 404 Not Found: no device on this port"},
    {"FirstLineOfAPage",
     answer("502 Bad Gateway", "<html><body><h1>502 Bad Gateway</h1>\r\nThe server</body></html>\n"),
     "HTTP error: 502 Bad Gateway: <html><body><h1>502 Bad Gateway</h1>"},
    {"Unprintable",
     answer("403 Forbidden",
            "  a\tb\x01"
            "c\x7f"
            "d\xff"
            "e\xc2\x85"
            "f \xe4\xbb\xa4\xe2\x80\xa8g  \n"),
     "HTTP error: 403 Forbidden: a b?c?d?e?f 令?g"},
    {"Chunked",
     "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n6\r\ntoken \r\nc\r\nnot "
     "accepted\r\n1\r\n\n\r\n0\r\n\r\n",
     "HTTP error: 401 Unauthorized: token not accepted"},
    {"OwnReasonOfAKnownStatus", answer("401 Go Away", "token not accepted\n"),
     "HTTP error: 401 Unauthorized: token not accepted"},
    {"UnknownStatus", answer("499 Client Closed Request", "later\n"),
     "HTTP error: 499 Client Closed Request: later"},
    {"HugeBodyWithoutABreak", answer("413 Payload Too Large", std::string(9 << 20, 'x')),
     "HTTP error: 413 Payload Too Large: " + cutLine},
    {"LongFirstLine", answer("403 Forbidden", longLine + "\nmore"), "HTTP error: 403 Forbidden: " + cutLine},
    {"BoundInsideACharacter", answer("403 Forbidden", cutInsideACharacter + "\n"),
     "HTTP error: 403 Forbidden: " + std::string(refusalBodyBytes - 1, 'x')},
    // The relay announces far more than it sends and keeps the connection open: the line is
    // all that is waited for.
    {"LineOfABodyStillComing",
     "HTTP/1.1 403 Forbidden\r\nContent-Length: 1048576\r\n\r\nrefused by the relay\nand then",
     "HTTP error: 403 Forbidden: refused by the relay"},
    {"LengthBeyondAnyBody",
     "HTTP/1.1 403 Forbidden\r\nContent-Length: 104857600\r\n\r\nrefused by the relay\nand then",
     "HTTP error: 403 Forbidden: refused by the relay"},
    {"HugeBodyAfterItsLine", answer("403 Forbidden", "refused by the relay\n" + std::string(4 << 20, 'x')),
     "HTTP error: 403 Forbidden: refused by the relay"},
    {"BodyToTheEndOfAnOpenConnection", "HTTP/1.1 503 Service Unavailable\r\n\r\nrelay is draining\n",
     "HTTP error: 503 Service Unavailable: relay is draining"},
};

class RefusedUpgrade : public ::testing::TestWithParam<Refusal> {
 protected:
  TestPki pki;
  testing::IssuedCertificate certificate = pki.issue();
  ScopedEnvironment certFile{"SSL_CERT_FILE", pki.caFile().string()};
  ScopedEnvironment certDir{"SSL_CERT_DIR", std::nullopt};
  ClientLoop loop;
};

TEST_P(RefusedUpgrade, GivesTheStatusAndTheFirstLineOfTheBody) {
  RefusingRelay relay(certificate, GetParam().answer);
  const auto url = adbClientUrl(RelayEndpoint(relay.host()), 5555, "a-token-of-twenty-chars");
  EXPECT_EQ(loop.run(attempt(url), std::chrono::seconds(10)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedUpgrade, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The reading stops once the line is in: a successful upgrade never looks like enough.
TEST(RefusalReading, IsEnoughOnlyForARefusalReadUpToItsLine) {
  const auto bytes = [](const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
  };
  struct Case {
    std::string received;
    bool enough;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x82\x01x",
       false},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n", false},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nrefu", false},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nrefused\nmo", true},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nrefused", true},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 1000\r\n\r\n" + cutLine, true},
      {"not an HTTP answer\r\n\r\n", false},
  };
  for (const auto& each : cases)
    EXPECT_EQ(refusalReadEnough(bytes(each.received)), each.enough) << each.received;
}

}  // namespace
}  // namespace varnwick::relay
