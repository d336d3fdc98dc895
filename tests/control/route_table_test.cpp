// The route table as a client on loopback sees it, through the real control service.
#include <gtest/gtest.h>

#include <string>

#include "tests/control/service_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::control {
namespace {

using testing::ActionTrace;
using testing::httpRequest;
using testing::jsonBody;
using testing::RunningService;

constexpr const char* notFound = R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})";
constexpr const char* jsonType = "application/json; charset=utf-8";
constexpr const char* shareParameterError =
    R"({"error":true,"ok":false,"serverStatusText":"错误：参数无效"})";
constexpr const char* connectParameterError =
    R"({"clientStatusText":"错误：参数无效","error":true,"ok":false})";

// All these answers come with HTTP status 200, so only content type and body tell them apart. The
// enum is scoped, which keeps Answer::notFound from clashing with the notFound string above.
enum class Answer { page, logo, status, notFound };

// The query is ignored, but the path has to match exactly: another letter case, a trailing slash,
// a doubled slash, a percent-encoded letter or a dot segment all lead to the not-found reply. The
// method matters for the page, which is served to GET, but not for the status.
TEST(RouteTable, AnswersEachPathAndMethodAsListed) {
  const struct {
    const char* method;
    const char* target;
    Answer answer;
  } cases[] = {
      {"GET", "/", Answer::page},
      {"GET", "/?t=1", Answer::page},
      {"GET", "/logo.svg", Answer::logo},
      {"HEAD", "/", Answer::notFound},
      {"POST", "/", Answer::notFound},
      {"PUT", "/", Answer::notFound},
      {"GET", "/index.html", Answer::notFound},
      {"GET", "/api/status", Answer::status},
      {"GET", "/api/status?t=1", Answer::status},
      {"GET", "/api/status?", Answer::status},
      {"POST", "/api/status", Answer::status},
      {"PUT", "/api/status", Answer::status},
      {"DELETE", "/api/status", Answer::status},
      {"OPTIONS", "/api/status", Answer::status},
      {"GET", "/api/status/", Answer::notFound},
      {"GET", "/API/STATUS", Answer::notFound},
      {"GET", "/api/Status", Answer::notFound},
      {"GET", "/api/%73tatus", Answer::notFound},
      {"GET", "//api/status", Answer::notFound},
      {"GET", "/api/status/../status", Answer::notFound},
      {"GET", "/api", Answer::notFound},
      {"GET", "/api/", Answer::notFound},
      {"GET", "/favicon.ico", Answer::notFound},
      {"POST", "/api/unknown", Answer::notFound},
  };
  const RunningService service;
  // Built once and used for every status row. That works only because no request in the table may
  // change the state; a row that did would make later rows fail too.
  const std::string status = buildStatusDocument(service.state());
  for (const auto& c : cases) {
    const auto answer = httpRequest(service.port(), {.method = c.method, .target = c.target});
    const std::string described = std::string(c.method) + " " + c.target;
    // An unknown path also gets 200; the failure is reported in the JSON body.
    EXPECT_EQ(answer.status, 200u) << described;
    switch (c.answer) {
      case Answer::page:
        EXPECT_EQ(answer.headers.at("content-type"), "text/html; charset=utf-8") << described;
        EXPECT_EQ(answer.body, testing::testPage) << described;
        break;
      case Answer::logo:
        EXPECT_EQ(answer.headers.at("content-type"), "image/svg+xml") << described;
        EXPECT_EQ(answer.body, testing::testLogo) << described;
        break;
      case Answer::status:
        EXPECT_EQ(answer.headers.at("content-type"), jsonType) << described;
        EXPECT_EQ(answer.body, status) << described;
        break;
      case Answer::notFound:
        EXPECT_EQ(answer.headers.at("content-type"), jsonType) << described;
        // A HEAD answer announces the body it leaves out.
        if (std::string_view(c.method) == "HEAD") {
          EXPECT_EQ(answer.body, "") << described;
          // The size is in bytes, not characters, which matters because the text holds multi-byte
          // UTF-8.
          EXPECT_EQ(answer.headers.at("content-length"), std::to_string(std::string_view(notFound).size()));
        } else {
          EXPECT_EQ(answer.body, notFound) << described;
        }
        break;
    }
  }
  // One look at the end covers the whole table, since the trace and the state gather the effects
  // of all requests made to this service.
  EXPECT_TRUE(service.trace().calls.empty());
  EXPECT_EQ(buildStatusDocument(service.state()), status);
}

TEST(RouteTable, DispatchesTheRoleRoutesWhateverTheMethod) {
  const struct {
    const char* method;
    const char* target;
    const char* call;
  } cases[] = {
      {"POST", "/api/refresh-devices", "refresh-devices"},
      {"GET", "/api/refresh-devices?x", "refresh-devices"},
      {"POST", "/api/stop-server", "stop-server"},
      {"GET", "/api/stop-server", "stop-server"},
      {"POST", "/api/stop-client", "stop-client"},
      {"DELETE", "/api/stop-client", "stop-client"},
  };
  for (const auto& c : cases) {
    const RunningService service;
    const auto answer =
        httpRequest(service.port(), {.method = c.method, .target = c.target, .headers = jsonBody});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.at("content-type"), jsonType);
    EXPECT_EQ(service.trace().calls, std::vector<std::string>{c.call}) << c.method << " " << c.target;
    // The document is built after the action, so it already shows what the action did.
    EXPECT_EQ(answer.body, buildStatusDocument(service.state())) << c.target;
  }
}

TEST(RouteTable, HandsAStartItsBodyAsSent) {
  // As sent, and read by the start's own rules: the selection as a set, the port as a number.
  const RunningService service;
  const auto share = httpRequest(service.port(), {.method = "POST",
                                                  .target = "/api/start-server?from=page",
                                                  .body = R"({"selected":["a"],"token":"令牌"})",
                                                  .headers = jsonBody});
  EXPECT_EQ(share.status, 200u);
  EXPECT_NE(share.body.find(R"("serverStatusText":"共享模式运行中")"), std::string::npos) << share.body;
  const auto connect = httpRequest(service.port(), {.method = "POST",
                                                    .target = "/api/start-client",
                                                    .body = R"({"port":22000,"token":"t"})",
                                                    .headers = jsonBody});
  EXPECT_NE(connect.body.find(R"("clientStatusText":"连接模式运行中")"), std::string::npos) << connect.body;

  const ActionTrace trace = service.trace();
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"start-server", "start-client"}));
  EXPECT_EQ(trace.shareStarts, (std::vector<ShareStart>{{"令牌", {"a"}}}));
  EXPECT_EQ(trace.connectStarts, (std::vector<ConnectStart>{{"t", 22000}}));
}

TEST(RouteTable, AnswersABodyThatIsNotJsonWithTheRoleParameterErrorAndChangesNothing) {
  const struct {
    const char* method;
    const char* target;
    std::string body;
    const char* reply;
  } cases[] = {
      {"POST", "/api/start-server", "", shareParameterError},
      {"POST", "/api/start-server", "token=abc", shareParameterError},
      {"POST", "/api/start-server", R"({"token":"abc")", shareParameterError},
      {"POST", "/api/start-server", std::string("{\"token\":\"\xc3\x28\"}"), shareParameterError},
      // The body of any other method counts as empty, however good it is.
      {"GET", "/api/start-server", R"({"selected":["a"],"token":"t"})", shareParameterError},
      {"PUT", "/api/start-server", R"({"selected":["a"],"token":"t"})", shareParameterError},
      {"POST", "/api/start-client", "", connectParameterError},
      {"POST", "/api/start-client", "port=22000", connectParameterError},
      {"POST", "/api/start-client", std::string("{\"token\":\"t\xff\",\"port\":1}"), connectParameterError},
      {"GET", "/api/start-client", R"({"port":22000,"token":"t"})", connectParameterError},
      {"GET", "/api/start-client?port=22000&token=t", "", connectParameterError},
  };
  for (const auto& c : cases) {
    const RunningService service;
    service.state().appendLog("before");
    const std::string before = buildStatusDocument(service.state());
    const auto answer = httpRequest(
        service.port(), {.method = c.method, .target = c.target, .body = c.body, .headers = jsonBody});
    const std::string described = std::string(c.method) + " " + c.target + " " + c.body;
    EXPECT_EQ(answer.status, 200u) << described;
    EXPECT_EQ(answer.headers.at("content-type"), jsonType) << described;
    EXPECT_EQ(answer.body, c.reply) << described;
    // The start never runs: there is nothing it was asked.
    EXPECT_TRUE(service.trace().calls.empty()) << described;
    EXPECT_EQ(buildStatusDocument(service.state()), before) << described;
  }
}

}  // namespace
}  // namespace varnwick::control
