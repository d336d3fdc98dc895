// The real program without its window, on its fixed port 8765.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <string>

#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::testing {
namespace {

constexpr std::uint16_t controlPort = 8765;
constexpr const char* initialDocument =
    R"({"clientError":false,"clientRunning":false,"clientStatusText":"空闲","devices":[],"error":false,)"
    R"("logs":[],"ok":true,"serverError":false,"serverRunning":false,"serverStatusText":"空闲","statusText":"空闲"})";

TEST(HeadlessProgram, ServesTheInitialStatusDocumentOn8765) {
  ProgramProcess program(VARNWICK_HEADLESS_PROGRAM);
  ASSERT_TRUE(waitForPort(controlPort)) << program.standardError();

  const auto answer = httpGet(controlPort, "/api/status");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body, initialDocument);
  const auto byName =
      httpRequest(controlPort, {.target = "/api/status", .headers = {{"Host", "localhost:8765"}}});
  EXPECT_EQ(byName.body, initialDocument);
  EXPECT_EQ(httpGet(controlPort, "/API/STATUS").body,
            R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})");
  EXPECT_EQ(program.standardError(), "");
}

TEST(HeadlessProgram, ASecondCopyReportsTheTakenPortAndGoesOnRunning) {
  ProgramProcess first(VARNWICK_HEADLESS_PROGRAM);
  ASSERT_TRUE(waitForPort(controlPort)) << first.standardError();
  ProgramProcess second(VARNWICK_HEADLESS_PROGRAM);

  ASSERT_TRUE(eventually([&] { return second.standardError().find('\n') != std::string::npos; }))
      << "no report on standard error";
  const std::string report = second.standardError();
  EXPECT_TRUE(report.starts_with("local UI error: ")) << report;
  EXPECT_EQ(report, "local UI error: Address already in use (os error 98)\n");
  EXPECT_TRUE(second.running());

  // The first copy still answers, and the second one ends normally when told to.
  EXPECT_EQ(httpGet(controlPort, "/api/status").body, initialDocument);
  const int status = second.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(first.running());
}

// Closing the window ends the process with the page's keep-alive connections still open, so the
// port's side of each lingers (FIN_WAIT2, then TIME_WAIT) for up to a minute. Nobody listens
// there any more: the next start must get the port at once.
TEST(HeadlessProgram, StartsAgainAtOnceWhileTheLastRunsConnectionsLinger) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket pageConnection(io);
  {
    ProgramProcess first(VARNWICK_HEADLESS_PROGRAM);
    ASSERT_TRUE(waitForPort(controlPort)) << first.standardError();
    pageConnection.connect({asio::ip::address_v4::loopback(), controlPort});
    asio::write(pageConnection,
                asio::buffer(std::string_view("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n")));
    asio::streambuf answer;
    asio::read_until(pageConnection, answer, "\r\n\r\n");
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    ASSERT_TRUE(first.waitForExit(std::chrono::seconds(10)).has_value());
  }

  ProgramProcess second(VARNWICK_HEADLESS_PROGRAM);
  ASSERT_TRUE(waitForPort(controlPort)) << second.standardError();
  EXPECT_EQ(httpGet(controlPort, "/api/status").body, initialDocument);
  EXPECT_EQ(second.standardError(), "");
}

TEST(HeadlessProgram, EndsOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    ProgramProcess program(VARNWICK_HEADLESS_PROGRAM);
    ASSERT_TRUE(waitForPort(controlPort)) << program.standardError();
    ASSERT_EQ(kill(program.pid(), signal), 0);
    const auto status = program.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running after signal " << signal;
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The port is free again for the next copy.
    EXPECT_TRUE(eventually([] { return !waitForPort(controlPort, std::chrono::milliseconds(0)); }));
  }
}

}  // namespace
}  // namespace varnwick::testing
