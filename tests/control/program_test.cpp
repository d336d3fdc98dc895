// The real program without its window, on its fixed port 8765.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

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
  const auto byName = httpRequest(controlPort, {.target = "/api/status", .headers = {{"Host", "localhost:8765"}}});
  EXPECT_EQ(byName.body, initialDocument);
  EXPECT_EQ(httpGet(controlPort, "/API/STATUS").body, R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})");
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
