// Requests the control service cannot read get their own HTTP answer before it closes, on the
// real service on loopback, and change nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/control/service_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::control {
namespace {

using testing::httpGet;
using testing::RawConnection;
using testing::RunningService;

constexpr const char* requestInvalid = R"({"error":true,"ok":false,"statusText":"错误：请求无效"})";

std::string head(const std::string& target, std::uint16_t port) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n";
}

TEST(UnreadableRequest, IsAnsweredWithItsStatusBeforeTheClose) {
  const struct {
    const char* what;
    // The request after its request line's target ("{head}" is the usual POST header start).
    std::function<std::string(std::uint16_t)> text;
    unsigned status;
    const char* body;
  } cases[] = {
      {"a 100 KB header",
       [](std::uint16_t port) {
         return head("/api/stop-server", port) + "X-Big: " + std::string(100'000, 'a') + "\r\n\r\n";
       },
       431, R"({"error":true,"ok":false,"statusText":"错误：请求头过大"})"},
      {"a 64 KiB target",
       [](std::uint16_t port) { return head("/api/status?" + std::string(64 * 1024, 'q'), port) + "\r\n"; },
       414, R"({"error":true,"ok":false,"statusText":"错误：请求地址过长"})"},
      {"a Content-Length beyond any number",
       [](std::uint16_t port) {
         return head("/api/start-server", port) + "Content-Length: 99999999999999999999999\r\n\r\n";
       },
       400, requestInvalid},
      {"a negative Content-Length",
       [](std::uint16_t port) { return head("/api/start-server", port) + "Content-Length: -1\r\n\r\n{}"; },
       400, requestInvalid},
      {"two Content-Lengths",
       [](std::uint16_t port) {
         return head("/api/start-server", port) + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}";
       },
       400, requestInvalid},
      {"a Content-Length above the body limit",
       [](std::uint16_t port) {
         return head("/api/start-server", port) + "Content-Length: 1000000000000\r\n\r\n";
       },
       413, R"({"error":true,"ok":false,"statusText":"错误：请求过大"})"},
      {"a chunk size that is not hexadecimal",
       [](std::uint16_t port) {
         return head("/api/start-server", port) + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n";
       },
       400, requestInvalid},
      {"a chunk without its line end",
       [](std::uint16_t port) {
         return head("/api/start-server", port) + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n";
       },
       400, requestInvalid},
      {"a transfer coding other than chunked last",
       [](std::uint16_t port) {
         return head("/api/start-server", port) + "Transfer-Encoding: chunked, gzip\r\n\r\n{}";
       },
       400, requestInvalid},
      {"a broken request line",
       [](std::uint16_t port) {
         return "G(T /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
       },
       400, requestInvalid},
      {"a broken header line",
       [](std::uint16_t port) {
         return head("/api/stop-server", port) + "Ho st: x\r\nContent-Length: 0\r\n\r\n";
       },
       400, requestInvalid},
  };
  for (const auto& c : cases) {
    const RunningService service;
    const std::string before = buildStatusDocument(service.state());
    RawConnection connection(service.port());
    connection.send(c.text(service.port()));
    const auto answer = connection.readResponse();
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8") << c.what;
    EXPECT_EQ(answer.connection, "close") << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    EXPECT_TRUE(connection.closedByPeer()) << c.what;
    EXPECT_TRUE(service.trace().calls.empty()) << c.what;
    EXPECT_EQ(buildStatusDocument(service.state()), before) << c.what;
    EXPECT_EQ(httpGet(service.port(), "/").body, testing::testPage) << c.what;
  }
}

// A client that leaves or stalls has no one waiting for an answer: its connection just ends.
TEST(UnreadableRequest, AClientThatLeftMidHeaderGetsNoAnswer) {
  const RunningService service;
  RawConnection connection(service.port());
  connection.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:");
  connection.shutdownSend();
  EXPECT_THROW(connection.readResponse(), boost::system::system_error);
}

}  // namespace
}  // namespace varnwick::control
