// Requests the control service turns away before any route runs: other sites, oversized bodies.
#include <gtest/gtest.h>

#include <string>

#include "tests/control/service_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::control {
namespace {

using testing::httpRequest;
using testing::RawConnection;
using testing::requestText;
using testing::RunningService;

// All cross-site refusals share this body, whichever header or route was involved.
constexpr const char* accessDenied = R"({"error":true,"ok":false,"statusText":"错误：拒绝访问"})";
constexpr const char* startBody = R"({"port":22000,"selected":["a"],"token":"t"})";

// Each row sets one header on an otherwise acceptable POST, and each is tried on three action
// routes, both starts and a stop. The allowed rows matter too: they show that the refusals come
// from the header value and not from the request as a whole.
TEST(CrossSiteRefusal, LeavesTheStateAsItWas) {
  const struct {
    const char* header;
    const char* value;  // "{port}" stands for the service's own port
    bool allowed;
  } cases[] = {
      {"Host", "127.0.0.1:{port}", true},
      {"Host", "localhost:{port}", true},
      {"Origin", "http://127.0.0.1:{port}", true},
      {"Origin", "http://localhost:{port}", true},
      {"Sec-Fetch-Site", "same-origin", true},
      {"Sec-Fetch-Site", "none", true},
      {"Host", "attacker.example:{port}", false},
      {"Host", "127.0.0.1", false},
      {"Host", "localhost:1", false},
      {"Origin", "http://attacker.example", false},
      {"Origin", "null", false},
      {"Origin", "http://127.0.0.1:1", false},
      {"Sec-Fetch-Site", "cross-site", false},
      {"Sec-Fetch-Site", "same-site", false},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/api/start-client", "/api/start-server", "/api/stop-client"}) {
      const RunningService service;
      std::string ownValue = c.value;
      if (const auto at = ownValue.find("{port}"); at != std::string::npos) {
        ownValue.replace(at, 6, std::to_string(service.port()));
      }
      const std::string before = buildStatusDocument(service.state());
      const auto answer = httpRequest(service.port(), {.method = "POST",
                                                       .target = target,
                                                       .body = startBody,
                                                       .headers = {{c.header, ownValue}}});
      const std::string described = std::string(target) + " " + c.header + ": " + ownValue;
      if (c.allowed) {
        EXPECT_EQ(answer.status, 200u) << described;
        // Only the number of calls is checked, since the target differs from pass to pass and its
        // dispatch is tested with the route table.
        EXPECT_EQ(service.trace().calls.size(), 1u) << described;
      } else {
        EXPECT_EQ(answer.status, 403u) << described;
        EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8") << described;
        EXPECT_EQ(answer.body, accessDenied) << described;
        // An empty trace shows that no action ran at all, which the unchanged state alone would
        // not prove.
        EXPECT_TRUE(service.trace().calls.empty()) << described;
        EXPECT_EQ(buildStatusDocument(service.state()), before) << described;
      }
    }
  }
}

TEST(CrossSiteRefusal, CoversThePageAndTheStatusToo) {
  const RunningService service;
  // "/nowhere" would get status 200 with a not-found body if routing came first, so its 403 shows
  // that the sender is checked before the path.
  for (const char* target : {"/", "/api/status", "/nowhere"}) {
    const auto answer = httpRequest(service.port(), {.target = target, .headers = {{"Host", "rebound.example:80"}}});
    EXPECT_EQ(answer.status, 403u) << target;
    EXPECT_EQ(answer.body, accessDenied) << target;
  }
}

TEST(CrossSiteRefusal, RefusesARequestWithoutHost) {
  const RunningService service;
  RawConnection connection(service.port());
  // HTTP/1.0 does not require a Host header, so this is a well-formed request and the refusal has
  // to come from the sender check.
  connection.send("GET /api/status HTTP/1.0\r\n\r\n");
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, accessDenied);
}

TEST(CrossSiteRefusal, ReachesTheClientThatIsStillSendingItsBody) {
  const RunningService service;
  RawConnection connection(service.port());
  // 512 KiB is below the 1 MiB body limit, so the Origin is the only reason for a refusal.
  const std::string body(512 * 1024, ' ');
  // This call returns only when the whole body has been taken, and throws if the connection is
  // reset before that. The service therefore has to keep reading after it has decided to refuse.
  connection.send(requestText("POST", "/api/start-server", service.port(), "Origin: http://attacker.example\r\n", body));
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, accessDenied);
  EXPECT_TRUE(connection.closedByPeer());
  EXPECT_TRUE(service.trace().calls.empty());
}

constexpr std::size_t mebibyte = 1024 * 1024;

// A start body of exactly `size` bytes that is valid JSON.
std::string startBodyOfSize(std::size_t size) {
  const std::string head = R"({"token":")";
  const std::string tail = R"("})";
  // Head and tail take 10 and 2 bytes, so 1 MiB leaves 1048564 for the token. A size below 12
  // would wrap around in the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Only the header is sent, with a length of 1048577, so the answer has to come from the announced
// number. A service that waited for the body would let the read time out.
TEST(BodyLimit, RefusesADeclaredLengthAbove1MiBBeforeReadingIt) {
  const RunningService service;
  const std::string before = buildStatusDocument(service.state());
  // With the Expect line, the client must get the 413 directly and not a 100 that invites it to
  // send the body.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    RawConnection connection(service.port());
    connection.send("POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                    "\r\nContent-Type: application/json\r\n" + expect + "Content-Length: " +
                    std::to_string(mebibyte + 1) + "\r\n\r\n");
    const auto answer = connection.readResponse();
    EXPECT_EQ(answer.status, 413u) << expect;
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    // The announced body was never read, so the connection cannot be used for another request.
    EXPECT_EQ(answer.connection, "close");
    EXPECT_EQ(answer.body, R"({"error":true,"ok":false,"statusText":"错误：请求过大"})");
  }
  EXPECT_TRUE(service.trace().calls.empty());
  EXPECT_EQ(buildStatusDocument(service.state()), before);
}

TEST(BodyLimit, RefusesABodyAbove1MiBThatTheClientSendsInFull) {
  const RunningService service;
  const std::string before = buildStatusDocument(service.state());
  RawConnection connection(service.port());
  // The refusal comes while the body is still on its way; the service drains the rest so
  // the answer is not lost to a reset.
  connection.send(requestText("POST", "/api/start-server", service.port(), "", startBodyOfSize(2 * mebibyte)));
  // The body is valid JSON of twice the limit, so its size is the only thing wrong with it.
  EXPECT_EQ(connection.readResponse().status, 413u);
  EXPECT_TRUE(service.trace().calls.empty());
  EXPECT_EQ(buildStatusDocument(service.state()), before);
}

// A chunked body announces no total, so the limit can only be noticed while the bytes are counted.
// Each chunk is 0x40000 bytes, or 256 KiB: four of them reach exactly 1 MiB, and the fifth goes
// over.
TEST(BodyLimit, RefusesAChunkedBodyThatGrowsPast1MiB) {
  const RunningService service;
  RawConnection connection(service.port());
  const std::string chunk(256 * 1024, ' ');
  std::string request = "POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) request += "40000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  // The service may stop reading before the last chunk, so a failed write is accepted here; the
  // response decides the test.
  connection.trySend(request);
  EXPECT_EQ(connection.readResponse().status, 413u);
  EXPECT_TRUE(service.trace().calls.empty());
}

// Together with the refusal of 1 MiB plus one byte, this fixes the limit as inclusive.
TEST(BodyLimit, TakesABodyOfExactly1MiB) {
  const RunningService service;
  const std::string body = startBodyOfSize(mebibyte);
  const auto answer = httpRequest(service.port(), {.method = "POST", .target = "/api/start-server", .body = body});
  EXPECT_EQ(answer.status, 200u);
  const auto trace = service.trace();
  ASSERT_EQ(trace.startValues.size(), 1u);
  // Comparing the parsed values shows that the long token arrived complete and was not cut at the
  // limit.
  EXPECT_EQ(trace.startValues[0], nlohmann::json::parse(body));
}

}  // namespace
}  // namespace varnwick::control
