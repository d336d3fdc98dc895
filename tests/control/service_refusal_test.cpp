// Requests the control service turns away before any route runs: other sites, oversized bodies.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
      const auto answer = httpRequest(
          service.port(), {.method = "POST",
                           .target = target,
                           .body = startBody,
                           .headers = {{c.header, ownValue}, {"Content-Type", "application/json"}}});
      const std::string described = std::string(target) + " " + c.header + ": " + ownValue;
      if (c.allowed) {
        EXPECT_EQ(answer.status, 200u) << described;
        EXPECT_EQ(service.trace().calls.size(), 1u) << described;
      } else {
        EXPECT_EQ(answer.status, 403u) << described;
        EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8") << described;
        EXPECT_EQ(answer.body, accessDenied) << described;
        EXPECT_TRUE(service.trace().calls.empty()) << described;
        EXPECT_EQ(buildStatusDocument(service.state()), before) << described;
      }
    }
  }
}

TEST(CrossSiteRefusal, CoversThePageAndTheStatusToo) {
  const RunningService service;
  for (const char* target : {"/", "/api/status", "/nowhere"}) {
    const auto answer =
        httpRequest(service.port(), {.target = target, .headers = {{"Host", "rebound.example:80"}}});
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
  const std::string body(512 * 1024, ' ');
  connection.send(
      requestText("POST", "/api/start-server", service.port(), "Origin: http://attacker.example\r\n", body));
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, accessDenied);
  EXPECT_TRUE(connection.closedByPeer());
  EXPECT_TRUE(service.trace().calls.empty());
}

// A request that runs an action must show that no other site's page sent it: a JSON body type,
// which such a page cannot send without the service's leave, or the browser's own word on its
// sender. An older browser's form posts text with neither Origin nor Sec-Fetch-Site.
TEST(ActionSender, NeedsAJsonBodyOrTheBrowsersWordOnTheSender) {
  const struct {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;  // "{port}" as above
    bool runs;
  } cases[] = {
      {"POST", "/api/start-client", {{"Content-Type", "application/json"}}, true},
      {"POST", "/api/start-client", {{"Content-Type", "application/json; charset=utf-8"}}, true},
      {"POST", "/api/start-client", {{"Content-Type", "Application/JSON"}}, true},
      {"POST",
       "/api/start-client",
       {{"Content-Type", "text/plain"}, {"Origin", "http://127.0.0.1:{port}"}},
       true},
      {"POST",
       "/api/start-client",
       {{"Content-Type", "text/plain"}, {"Origin", "http://localhost:{port}"}},
       true},
      {"POST",
       "/api/start-client",
       {{"Content-Type", "text/plain"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"POST", "/api/start-client", {{"Sec-Fetch-Site", "none"}}, true},
      {"GET", "/api/stop-server?x", {{"Content-Type", "application/json"}}, true},
      {"POST", "/api/start-client", {}, false},
      {"POST", "/api/start-client", {{"Content-Type", "text/plain"}}, false},
      {"POST", "/api/start-client", {{"Content-Type", "text/plain;charset=UTF-8"}}, false},
      {"POST", "/api/start-server", {{"Content-Type", "application/x-www-form-urlencoded"}}, false},
      {"POST", "/api/start-server", {{"Content-Type", "multipart/form-data; boundary=x"}}, false},
      {"POST", "/api/start-server", {{"Content-Type", "application/jsonp"}}, false},
      {"POST", "/api/start-server", {{"Content-Type", "text/plain; application/json"}}, false},
      {"POST",
       "/api/start-client",
       {{"Content-Type", "application/json"}, {"Origin", "http://attacker.example"}},
       false},
      {"POST",
       "/api/start-client",
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"POST", "/api/stop-server", {{"Content-Type", "text/plain"}}, false},
      {"POST", "/api/stop-client", {}, false},
      {"POST", "/api/refresh-devices", {}, false},
      {"GET", "/api/stop-client", {}, false},
  };
  for (const auto& c : cases) {
    const RunningService service;
    const std::string before = buildStatusDocument(service.state());
    std::string extra;
    for (const auto& [name, value] : c.headers) {
      std::string own = value;
      if (const auto at = own.find("{port}"); at != std::string::npos)
        own.replace(at, 6, std::to_string(service.port()));
      extra.append(name).append(": ").append(own).append("\r\n");
    }
    const std::string body = c.method == std::string("POST") ? startBody : "";
    const std::string described = std::string(c.method) + " " + c.target + " " + extra;
    RawConnection connection(service.port());
    // Written out here: requestText would add the page's body type.
    std::string request = std::string(c.method) + " " + c.target;
    request.append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(service.port())).append("\r\n");
    request.append(extra).append("Content-Length: ").append(std::to_string(body.size()));
    request.append("\r\n\r\n").append(body);
    connection.send(request);
    const auto answer = connection.readResponse();
    if (c.runs) {
      EXPECT_EQ(answer.status, 200u) << described;
      EXPECT_EQ(service.trace().calls.size(), 1u) << described;
    } else {
      EXPECT_EQ(answer.status, 403u) << described;
      EXPECT_EQ(answer.body, accessDenied) << described;
      EXPECT_TRUE(service.trace().calls.empty()) << described;
      EXPECT_EQ(buildStatusDocument(service.state()), before) << described;
    }
  }
}

TEST(ActionSender, ThePageTheLogoAndTheStatusNeedNoBodyType) {
  const RunningService service;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/logo.svg"}, {"GET", "/api/status"}, {"POST", "/api/status"}}) {
    RawConnection connection(service.port());
    connection.send(requestText(method, target, service.port(), "Content-Type: text/plain\r\n"));
    EXPECT_EQ(connection.readResponse().status, 200u) << method << " " << target;
  }
  EXPECT_TRUE(service.trace().calls.empty());
}

// A header that names the sender, given twice, is refused whichever of its values is the own
// one: judging by either value alone is what another site could steer.
TEST(RepeatedSenderHeaders, AreRefusedOnEveryRoute) {
  const char* requestInvalid = R"({"error":true,"ok":false,"statusText":"错误：请求无效"})";
  const std::vector<std::string> repeats[] = {
      {"Host: 127.0.0.1:{port}"},
      {"Host: attacker.example"},
      {"Origin: http://127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}"},
      {"Origin: http://127.0.0.1:{port}", "Origin: http://attacker.example"},
      {"Origin: http://attacker.example", "Origin: http://127.0.0.1:{port}"},
      {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: same-origin"},
      {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"},
      {"sec-fetch-site: cross-site", "Sec-Fetch-Site: none"},
  };
  for (const auto& lines : repeats) {
    for (const char* target : {"/api/start-client", "/api/status", "/"}) {
      const RunningService service;
      const std::string before = buildStatusDocument(service.state());
      std::string extra;
      for (std::string line : lines) {
        if (const auto at = line.find("{port}"); at != std::string::npos)
          line.replace(at, 6, std::to_string(service.port()));
        extra += line + "\r\n";
      }
      const std::string method = std::string(target) == "/" ? "GET" : "POST";
      RawConnection connection(service.port());
      connection.send(requestText(method, target, service.port(), extra, method == "POST" ? startBody : ""));
      const auto answer = connection.readResponse();
      EXPECT_EQ(answer.status, 400u) << target << " " << extra;
      EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
      EXPECT_EQ(answer.body, requestInvalid) << target << " " << extra;
      EXPECT_TRUE(connection.closedByPeer()) << target << " " << extra;
      EXPECT_TRUE(service.trace().calls.empty()) << target << " " << extra;
      EXPECT_EQ(buildStatusDocument(service.state()), before);
    }
  }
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

TEST(BodyLimit, RefusesADeclaredLengthAbove1MiBBeforeReadingIt) {
  const RunningService service;
  const std::string before = buildStatusDocument(service.state());
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    RawConnection connection(service.port());
    connection.send("POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                    "\r\nContent-Type: application/json\r\n" + expect +
                    "Content-Length: " + std::to_string(mebibyte + 1) + "\r\n\r\n");
    const auto answer = connection.readResponse();
    EXPECT_EQ(answer.status, 413u) << expect;
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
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
  connection.send(
      requestText("POST", "/api/start-server", service.port(), "", startBodyOfSize(2 * mebibyte)));
  EXPECT_EQ(connection.readResponse().status, 413u);
  EXPECT_TRUE(service.trace().calls.empty());
  EXPECT_EQ(buildStatusDocument(service.state()), before);
}

TEST(BodyLimit, RefusesAChunkedBodyThatGrowsPast1MiB) {
  const RunningService service;
  RawConnection connection(service.port());
  const std::string chunk(256 * 1024, ' ');
  std::string request =
      "POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) request += "40000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  connection.trySend(request);
  EXPECT_EQ(connection.readResponse().status, 413u);
  EXPECT_TRUE(service.trace().calls.empty());
}

TEST(BodyLimit, TakesABodyOfExactly1MiB) {
  const RunningService service;
  const std::string body = startBodyOfSize(mebibyte);
  const auto answer = httpRequest(service.port(), {.method = "POST",
                                                   .target = "/api/start-server",
                                                   .body = body,
                                                   .headers = {{"Content-Type", "application/json"}}});
  EXPECT_EQ(answer.status, 200u);
  const auto trace = service.trace();
  ASSERT_EQ(trace.shareStarts.size(), 1u);
  EXPECT_EQ(trace.shareStarts[0].token, nlohmann::json::parse(body)["token"]);
}

}  // namespace
}  // namespace varnwick::control
